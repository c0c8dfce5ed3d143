// Item batches: the prepared statement's text, the values as stored, the
// wire-size bound, and the mapping of server messages back to a lone row.
#include "item_batch.h"

#include <gtest/gtest.h>

#include <string>

namespace {

item_line parsed(const std::string &line)
{
	item_line it;
	EXPECT_EQ(item_parse_line(line, it), ITEM_LINE_ITEM) << line;
	return it;
}

TEST(ItemBatch, StatementHasTheLoneInsertsTableAndColumnsWithPlaceholders)
{
	for (const std::string table : {"item_db", "odd`name) VALUES ("}) {
		std::string lone = item_insert_sql(table, item_line{});
		std::string bulk = item_batch_insert_sql(table);
		std::string columns = lone.substr(0, lone.rfind(") VALUES (") + 10);
		EXPECT_EQ(bulk.substr(0, columns.size()), columns) << table;
		EXPECT_EQ(bulk.substr(columns.size()), "?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)") << table;
		const std::string row = "(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
		std::string three = item_batch_insert_sql(table, "", 3);
		EXPECT_EQ(three.substr(columns.size() - 1), row + "," + row + "," + row) << table;
	}
	EXPECT_EQ(item_batch_insert_sql("t", "`seq`", 2).substr(item_batch_insert_sql("t", "`seq`").size()),
	          ",(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
}

TEST(ItemBatch, HoldsTheValuesAsStoredWithoutEscapes)
{
	item_batch b;
	item_batch_add(b, parsed("1,It's,J\\N,3,10,5,1,0,0,0,0,0,2,0,0,0,0,{a 'b'},{}\r\n"), 7);
	item_batch_add(b, parsed("2,N,J,3,10,5,1,0,0,0,0,0,2,0,0,0,9,{},{}\n"), 9);
	ASSERT_EQ(b.rows, 2u);
	EXPECT_EQ(item_batch_value(b, 0, 1), "It's");
	EXPECT_EQ(item_batch_value(b, 0, 2), "J\\N");
	EXPECT_EQ(item_batch_value(b, 0, 17), "{a 'b'}");
	EXPECT_EQ(item_batch_value(b, 0, 18), "{}");
	EXPECT_EQ(item_batch_value(b, 1, 16), "9");
	EXPECT_EQ(item_batch_value(b, 1, 18), "{\n}"); // an empty second script on a bare line feed
	EXPECT_EQ(b.line_no[1], 9);
	EXPECT_EQ(b.bytes, item_batch_row_bytes(b.items[0]) + item_batch_row_bytes(b.items[1]));

	// Clearing keeps the storage; a new row overwrites the old one whole.
	item_batch_clear(b);
	EXPECT_EQ(b.rows, 0u);
	EXPECT_EQ(b.bytes, 0u);
	item_batch_add(b, parsed("3,X,Y,3,10,5,1,0,0,0,0,0,2,0,0,0,0,{u},{e}\n"), 1);
	EXPECT_EQ(item_batch_value(b, 0, 1), "X");
	EXPECT_EQ(item_batch_value(b, 0, 17), "{u}");
}

TEST(ItemBatch, RowBytesBoundTheWireSize)
{
	item_line it = parsed("1,N,J,3,10,5,1,0,0,0,0,0,2,0,0,0,0,{abc},{de}\n");
	size_t values = 0;
	item_batch b;
	item_batch_add(b, it, 1);
	for (int c = 0; c < ITEM_COLUMNS; c++)
		values += item_batch_value(b, 0, c).size();
	// Each value: itself, a null indicator and a length prefix of 1 byte here.
	EXPECT_GE(item_batch_row_bytes(it), values + 2 * ITEM_COLUMNS);
	EXPECT_EQ(item_batch_row_bytes(it), values + ITEM_BATCH_ROW_OVERHEAD);
}

TEST(ItemBatch, MessagesNameTheirRowAndReadAsALoneInsert)
{
	const struct {
		const char *message;
		size_t row;
		const char *lone;
	} cases[] = {
		{"Data truncated for column 'Name' at row 37", 37, "Data truncated for column 'Name' at row 1"},
		{"Incorrect integer value: 'x' for column `d`.`t`.`Type` at row 2", 2,
		 "Incorrect integer value: 'x' for column `d`.`t`.`Type` at row 1"},
		{"Out of range value for column 'View' at row 1", 1, "Out of range value for column 'View' at row 1"},
		// Only a row number that ends the message counts.
		{"Data truncated for column 'at row 5' at row 3", 3, "Data truncated for column 'at row 5' at row 1"},
		{"Field 'x' at row 4 is odd", 0, "Field 'x' at row 4 is odd"},
		{"Duplicate entry '5' for key 'PRIMARY'", 0, "Duplicate entry '5' for key 'PRIMARY'"},
		{"value at row ", 0, "value at row "},
		{"value at row 0", 0, "value at row 0"},
		{"value at row 12x", 0, "value at row 12x"},
		{"", 0, ""},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(item_batch_message_row(c.message), c.row) << c.message;
		EXPECT_EQ(item_batch_message_as_lone(c.message), c.lone) << c.message;
	}
}

// A batch has up to thousands of rows: a message names any of them, with as
// many digits as its number has, up to the nine a statement's rows can need.
TEST(item_batch, MessagesNameRowsOfAnyBatchSize)
{
	const struct {
		const char *row;
		size_t n;
	} cases[] = {
		{"9", 9}, {"10", 10}, {"99", 99}, {"100", 100}, {"999", 999}, {"1000", 1000}, {"3276", 3276},
		{"65535", 65535}, {"999999999", 999999999}, {"1000000000", 0},
	};
	for (const auto &c : cases) {
		std::string message = std::string("Data truncated for column 'Name' at row ") + c.row;
		EXPECT_EQ(item_batch_message_row(message), c.n) << message;
		EXPECT_EQ(item_batch_message_as_lone(message),
		          c.n ? "Data truncated for column 'Name' at row 1" : message) << message;
	}
}

// The numbers follow the server's rule for a session's increment and offset;
// the column's end is where its type ends, and an unknown type has none.
TEST(item_batch, NumbersFollowTheSessionsStepsAndTheColumnsType)
{
	item_numbering one;
	EXPECT_EQ(item_numbering_first(one, 50), 50u);
	EXPECT_EQ(item_numbering_next(one, 50), 51u);
	item_numbering galera{3, 2, 0};
	EXPECT_EQ(item_numbering_first(galera, 50), 50u); // 50 = 16 * 3 + 2
	EXPECT_EQ(item_numbering_first(galera, 51), 53u);
	EXPECT_EQ(item_numbering_first(galera, 1), 2u);
	EXPECT_EQ(item_numbering_next(galera, 50), 53u);
	EXPECT_EQ(item_numbering_next(galera, 51), 53u);
	item_numbering three{3, 3, 0};
	EXPECT_EQ(item_numbering_next(three, 3), 6u);

	const struct {
		const char *type;
		unsigned long long max;
	} types[] = {
		{"tinyint(4)", 127}, {"tinyint(3) unsigned", 255}, {"smallint(6)", 32767},
		{"mediumint(8) unsigned", 16777215}, {"int(11)", 2147483647}, {"int", 2147483647},
		{"int(10) unsigned zerofill", 4294967295u}, {"bigint(20)", 9223372036854775807u},
		{"bigint(20) unsigned", 18446744073709551615u}, {"double", 0}, {"integer", 0}, {"", 0},
	};
	for (const auto &t : types)
		EXPECT_EQ(item_numbering_column_max(t.type), t.max) << t.type;
}

} // namespace
