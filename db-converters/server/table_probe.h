// What a table of the connection's database is, read from information_schema
// (its rows counted in the table itself) before the first statement that
// relies on it: its engine, its AUTO_INCREMENT column, what would not survive
// a copy made LIKE it, the index that starts with a column, how many rows it
// holds. Both converters choose their statements by these; each returns 0
// once read, or 1 when the query failed (connection_error says why).
#pragma once

#include <string>
#include <vector>

#include "table_column.h"

// A name as the server compares table and database names, as SQL over the
// SQL expression name: as written where lower_case_table_names is 0, else
// in lower case. Every probe compares names so.
std::string table_probe_folded_sql(const std::string &name);

// REQUIRES (every call): the connection is open.

// true when the table is there (*exists).
int table_probe_exists(const std::string &table, bool *exists);

// The kind of a table of that name as information_schema.TABLES gives it
// ("BASE TABLE", "VIEW", "SYSTEM VIEW", "SEQUENCE"...; empty when there is none).
int table_probe_kind(const std::string &table, std::string *kind);

// Why rows cannot be written to a table of that kind as to a table, as a
// line's reason; empty for a base table.
std::string table_probe_kind_refusal(const std::string &kind);

// The table's engine as the server names it ("InnoDB"; empty when unknown).
int table_probe_engine(const std::string &table, std::string *engine);

// Whether the table's engine has transactions (*known false when the table
// or its engine is not found).
int table_probe_transactional(const std::string &table, bool *transactional, bool *known);

// The table's AUTO_INCREMENT column, when it has one (column empty when not):
// its name, its type as the server writes it ("int(10) unsigned"), the
// counter's present value (counter_null when the server shows none), and
// the session's auto_increment_increment and auto_increment_offset.
struct table_auto_increment {
	std::string column;
	std::string type;
	unsigned long long counter = 0;
	bool counter_null = false;
	unsigned long long increment = 1;
	unsigned long long offset = 1;
};
int table_probe_auto_increment(const std::string &table, table_auto_increment *out);

// What a table made LIKE this one would not have: its triggers, its own
// foreign keys, and the foreign keys of other tables that refer to it.
struct table_dependents {
	unsigned long long triggers = 0;
	unsigned long long own_foreign_keys = 0;
	unsigned long long referring_foreign_keys = 0;
};
int table_probe_dependents(const std::string &table, table_dependents *out);

// A foreign key of a table (of any database, the table itself included)
// that refers to the table: the referring table, the key's name, its
// columns and the columns they refer to (in key order), and what a delete
// or an update of a referred row does to the rows that refer to it
// ("CASCADE", "SET NULL", "SET DEFAULT", "RESTRICT", "NO ACTION").
struct table_referring_key {
	std::string schema;
	std::string table;
	std::string name;
	std::vector<std::string> columns;
	std::vector<std::string> referred;
	std::string delete_rule;
	std::string update_rule;
};
// Every such key the account can see; *all_seen false when it may not see
// them all: information_schema shows the account only the tables it holds
// a right on, and it holds no global right on tables.
int table_probe_referring_keys(const std::string &table, std::vector<table_referring_key> *keys, bool *all_seen);

// What the server applies to a row written to the table that only it can
// judge: its triggers, as "BEFORE INSERT `name`" with their events
// ("INSERT", "UPDATE", "DELETE") beside them, its CHECK constraints, its
// generated columns, and its NOT NULL columns that have no default (nor are
// AUTO_INCREMENT or generated), which a new row must fill.
struct table_row_rules {
	std::vector<std::string> triggers;
	std::vector<std::string> trigger_events;
	std::vector<std::string> checks;
	std::vector<std::string> generated;
	std::vector<std::string> no_default;
};
int table_probe_row_rules(const std::string &table, table_row_rules *out);

// One column of the table as declared (table_column.h); *found false when
// the table has no such column.
int table_probe_column(const std::string &table, const std::string &column, table_column *out, bool *found);

// Every column of the table, in table order, with its name as declared.
struct table_named_column {
	std::string name;
	table_column column;
};
int table_probe_columns(const std::string &table, std::vector<table_named_column> *out);

// true for a character set of two or four bytes a character (UTF-16, UCS-2,
// UTF-32), where bytes sent unconverted would be read as other characters.
bool table_charset_is_wide(const std::string &charset);

// The table's first column in such a character set, by name and character
// set (both empty when there is none).
int table_probe_wide_column(const std::string &table, std::string *column, std::string *charset);

// The table's PRIMARY KEY and UNIQUE indexes (table_column.h), each by name
// and its columns in index order; an index on a prefix of a column is left
// out (which rows clash on it only the server's collation and prefix say).
int table_probe_unique_indexes(const std::string &table, std::vector<table_unique_index> *out);

// Whether a PRIMARY KEY or UNIQUE index of column alone exists (*unique).
int table_probe_unique_on(const std::string &table, const std::string &column, bool *unique);

// The name of an index whose first column is column and that can look a
// value up (no FULLTEXT or SPATIAL): the primary key first, then unique
// ones, then by name; *found false when there is none.
int table_probe_index_on(const std::string &table, const std::string &column, std::string *index, bool *found);

// The rights the account holds on the table, from its global, database and
// table grants, as information_schema names them ("SELECT", "LOCK TABLES"),
// each once. Rights that come only through a role are not among them.
int table_probe_rights(const std::string &table, std::vector<std::string> *rights);

// Of needed, the rights not in held, as "UPDATE, DELETE" (empty when none).
std::string table_rights_missing(const std::vector<std::string> &held, const std::vector<const char *> &needed);

// How many rows quoted_table (a quoted identifier, a database's name before
// it allowed) holds now, as the session sees it.
int table_probe_row_count(const std::string &quoted_table, unsigned long long *rows);

// The names of the connection's database's tables whose names start with
// prefix, compared as the server compares names (*names, as the server
// writes them).
int table_probe_names_starting(const std::string &prefix, std::vector<std::string> *names);
