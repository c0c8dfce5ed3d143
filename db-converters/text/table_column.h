// A table's columns and unique indexes as declared: plain records that
// table_probe fills from the server and the pure comparison of item_diff
// reads, so that the comparison needs no server.
#pragma once

#include <string>
#include <vector>

// One column as declared: its type ("varchar(16)"), its data type
// ("varchar"), whether it holds text and how many characters, and its
// numeric scale.
struct table_column {
	std::string type;
	std::string data_type;
	bool text = false; // CHARACTER_MAXIMUM_LENGTH is set
	unsigned long long chars = 0;
	unsigned long long scale = 0;
	std::string charset; // CHARACTER_SET_NAME; empty for a column that holds no text
};

// A PRIMARY KEY or UNIQUE index: its name and its columns in index order.
struct table_unique_index {
	std::string name;
	std::vector<std::string> columns;
};
