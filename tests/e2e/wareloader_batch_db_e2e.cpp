// wareloader's batches against its one-INSERT-per-item form (db_batch_rows:
// 1), on the same fixtures: the table's bytes, standard output and the exit
// status must be the same whatever the batch size, wherever an item fails.
#include "item_batch.h"
#include "mariadb_fixture.h"
#include "own_server.h"
#include "tcp_proxy.h"

#include <fstream>
#include <set>
#include <sstream>

namespace {

std::string read_source_file(const std::string &relative)
{
	std::ifstream f(std::string(SOURCE_DIR) + "/" + relative, std::ios::binary);
	std::stringstream s;
	s << f.rdbuf();
	return s.str();
}

std::string replace_all(std::string s, const std::string &from, const std::string &to)
{
	for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
		s.replace(at, from.size(), to);
	return s;
}

// The shipped item table on the given engine.
std::string item_table(const std::string &engine)
{
	return "DROP TABLE IF EXISTS item_db;" +
	       replace_all(read_source_file("sql/item_db.sql"), "ENGINE=InnoDB", "ENGINE=" + engine);
}

std::string item(int id, const std::string &name)
{
	return std::to_string(id) + "," + name + ",JN,3,10,5,1,0,0,0,0,0,2,0,0,0," + std::to_string(id % 7) +
	       ",{bonus bStr," + std::to_string(id) + ";},{}\n";
}

// A file of n items numbered from first; the item at position bad (from 1)
// is replaced by bad_line.
std::string item_file(int first, int n, int bad = 0, const std::string &bad_line = "")
{
	std::string text = "// generated\n";
	for (int i = 1; i <= n; i++)
		text += i == bad ? bad_line : item(first + i - 1, "Item" + std::to_string(first + i - 1));
	return text;
}

struct form_result {
	int status = -1;
	std::string out;
	sql_rows rows;
	sql_rows next_number; // the AUTO_INCREMENT number a row added after the run gets
};

class wareloader_batch_test : public mariadb_test {
protected:
	// Runs one import on a fresh table made by schema; the two item files
	// hold first and second (none when empty).
	form_result run_form(const std::string &schema, const std::string &first, const std::string &second,
	                     int batch_rows, const std::string &extra = "")
	{
		exec(schema);
		write("db/item_db.txt", first);
		if (!second.empty())
			write("db/item_db2.txt", second);
		else
			unlink((workdir + "/db/item_db2.txt").c_str());
		write("conf/map_zavine.conf", settings(extra + "db_batch_rows: " + std::to_string(batch_rows) + "\n"));
		process_result r = run("wareloader");
		form_result f;
		f.status = r.exit_status;
		f.out = replace_all(r.out, "set db_batch_rows : " + std::to_string(batch_rows) + "\n", "");
		f.rows = query("SELECT * FROM item_db");
		f.next_number = next_number();
		return f;
	}

	// Both forms on the same fixture; returns the per-item form's result.
	form_result expect_same(const std::string &schema, const std::string &first, const std::string &second,
	                        int batch_rows, const std::string &extra = "")
	{
		form_result lone = run_form(schema, first, second, 1, extra);
		form_result batched = run_form(schema, first, second, batch_rows, extra);
		EXPECT_EQ(batched.status, lone.status);
		EXPECT_EQ(batched.out, lone.out);
		EXPECT_EQ(batched.rows, lone.rows);
		EXPECT_EQ(batched.next_number, lone.next_number);
		return lone;
	}

	// Adds a row the server numbers and reads its number, or the error that
	// refused it (a counter at the column's end). information_schema's
	// AUTO_INCREMENT is no oracle: with an increment above 1, InnoDB shows
	// one past the last row or the next number, as the row came.
	sql_rows next_number()
	{
		if (query("SHOW COLUMNS FROM item_db WHERE Extra LIKE '%auto_increment%'").empty())
			return {};
		if (mysql_query(conn, "INSERT INTO item_db (ID, Name) VALUES (19999, 'probe')") != 0)
			return {{std::string(mysql_error(conn))}};
		return query("SELECT LAST_INSERT_ID()");
	}
};

const std::string too_long = std::string(30, 'x'); // Name is varchar(24)

// Ten items in the first file, three in the second, batches of four: the
// positions are the first item, the last of a batch, the first of the next,
// one inside, the first of the second file and the very last.
const struct {
	const char *what;
	int file; // 1 or 2
	int position;
} positions[] = {
	{"first item", 1, 1}, {"end of a batch", 1, 4}, {"start of a batch", 1, 5},
	{"inside a batch", 1, 6}, {"first of the second file", 2, 1}, {"last item", 2, 3},
};

// What makes the item at the position fail: a duplicate id (19000 is in the
// table beforehand), a Name too long in strict mode, a trigger's refusal.
const struct {
	const char *what;
	std::string line;
} failures[] = {
	{"duplicate id", item(19000, "Dup'licate")},
	{"value too long", item(500, too_long)},
	{"trigger", item(501, "reject")},
	{"number with text after it", "502,N,JN,3,10abc,5,1,0,0,0,0,0,2,0,0,0,0,{},{}\n"},
	{"number out of range", "503,N,JN,3,10,5,70000,0,0,0,0,0,2,0,0,0,0,{},{}\n"},
};

const char TRIGGER[] = "CREATE TRIGGER refuse BEFORE INSERT ON item_db FOR EACH ROW IF NEW.Name = 'reject'"
                       " THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused by the trigger'; END IF";

TEST_F(wareloader_batch_test, FailuresAnywhereMatchTheOneInsertForm)
{
	for (const char *engine : {"InnoDB", "MyISAM"}) {
		std::string schema = item_table(engine) + "INSERT INTO item_db (ID, Name) VALUES (19000, 'there');" + TRIGGER;
		for (const auto &p : positions) {
			for (const auto &f : failures) {
				SCOPED_TRACE(std::string(engine) + ", " + f.what + " at the " + p.what);
				std::string first = item_file(1, 10, p.file == 1 ? p.position : 0, f.line);
				std::string second = item_file(100, 3, p.file == 2 ? p.position : 0, f.line);
				form_result lone = expect_same(schema, first, second, 4);
				EXPECT_EQ(lone.status, 1);
				EXPECT_NE(lone.out.find("\nDB server Error (insert `"), std::string::npos) << lone.out;
			}
		}
	}
}

TEST_F(wareloader_batch_test, CleanImportsMatchAcrossBatchSizes)
{
	for (const char *engine : {"InnoDB", "MyISAM"}) {
		for (int rows : {2, 3, 1000}) {
			SCOPED_TRACE(std::string(engine) + ", batches of " + std::to_string(rows));
			form_result lone = expect_same(item_table(engine), item_file(1, 10), item_file(100, 3), rows);
			EXPECT_EQ(lone.status, 0);
			EXPECT_EQ(lone.rows.size(), 13u);
		}
	}
}

const char AUTO_INCREMENT_COLUMN[] =
	"ALTER TABLE item_db ADD COLUMN seq int NOT NULL AUTO_INCREMENT UNIQUE FIRST, AUTO_INCREMENT = 50;";

// Batches send the numbers the server would give each row, from one read of
// the counter: the rows and the counter after the run are those of the
// one-INSERT form, wherever an item fails, on a counter the table already
// had beyond its last row, and with no statement changing the table.
TEST_F(wareloader_batch_test, AutoIncrementNumbersMatchWhereverAnItemFails)
{
	for (const char *engine : {"InnoDB", "MyISAM"}) {
		std::string schema = item_table(engine) + AUTO_INCREMENT_COLUMN +
		                     "INSERT INTO item_db (ID, Name) VALUES (19000, 'there');" + TRIGGER;
		for (const auto &p : positions) {
			for (const auto &f : {failures[0], failures[2]}) {
				SCOPED_TRACE(std::string(engine) + ", " + f.what + " at the " + p.what);
				std::string first = item_file(1, 10, p.file == 1 ? p.position : 0, f.line);
				std::string second = item_file(100, 3, p.file == 2 ? p.position : 0, f.line);
				form_result lone = expect_same(schema, first, second, 4);
				EXPECT_EQ(lone.status, 1);
			}
		}
		SCOPED_TRACE(engine);
		form_result clean = expect_same(schema, item_file(1, 10), item_file(100, 3), 4);
		EXPECT_EQ(clean.status, 0);
		// The row there beforehand took 50, the 13 items the numbers after it.
		std::set<std::string> numbers;
		for (const auto &row : clean.rows)
			numbers.insert(row[0].value_or("NULL"));
		std::set<std::string> expected;
		for (int n = 50; n <= 63; n++)
			expected.insert(std::to_string(n));
		EXPECT_EQ(numbers, expected);
	}
}

// The numbering follows the session's auto_increment_increment and offset
// (as a Galera node sets them), and stops where the column's type ends: the
// server's own numbering fails there in strict mode and clips without it,
// and so do the batches.
TEST_F(wareloader_batch_test, AutoIncrementStepsAndTheColumnsEndMatch)
{
	own_server server({"--auto-increment-increment=3", "--auto-increment-offset=2"});
	ASSERT_NO_FATAL_FAILURE(use_server(server.port()));
	const struct {
		const char *what;
		std::string column;
		const char *sql_mode;
		int status;
	} cases[] = {
		{"steps of 3 from 2", "seq int NOT NULL AUTO_INCREMENT UNIQUE FIRST, AUTO_INCREMENT = 50", "", 0},
		{"end of tinyint, strict", "seq tinyint unsigned NOT NULL AUTO_INCREMENT UNIQUE FIRST, AUTO_INCREMENT = 240",
		 "STRICT_ALL_TABLES", 1},
		{"end of tinyint, not strict", "seq tinyint unsigned NOT NULL AUTO_INCREMENT UNIQUE FIRST, AUTO_INCREMENT = 240",
		 "", 1},
		{"bigint", "seq bigint unsigned NOT NULL AUTO_INCREMENT PRIMARY KEY FIRST, DROP PRIMARY KEY, ADD UNIQUE (ID),"
		 " AUTO_INCREMENT = 18446744073709551000", "", 0},
	};
	for (const char *engine : {"InnoDB", "MyISAM"}) {
		for (const auto &c : cases) {
			SCOPED_TRACE(std::string(engine) + ", " + c.what);
			std::string schema = "SET SESSION sql_mode = '" + std::string(c.sql_mode) + "';" + item_table(engine) +
			                     "ALTER TABLE item_db ADD COLUMN " + c.column + ";";
			std::string mode = "SET GLOBAL sql_mode = '" + std::string(c.sql_mode) + "'";
			exec(mode);
			form_result lone = run_form(schema, item_file(1, 10), item_file(100, 3), 1);
			unsigned long long altered = global_status("Com_alter_table");
			form_result batched = run_form(schema, item_file(1, 10), item_file(100, 3), 4);
			// The schema's own ALTER, and none from the import.
			EXPECT_EQ(global_status("Com_alter_table") - altered, 1u);
			EXPECT_EQ(lone.status, c.status) << lone.out;
			EXPECT_EQ(batched.status, lone.status);
			EXPECT_EQ(batched.out, lone.out);
			EXPECT_EQ(batched.rows, lone.rows);
			EXPECT_EQ(batched.next_number, lone.next_number);
		}
	}
}

// Batches need no right beyond INSERT: a user who may not alter the table
// gets batches numbered as the one-INSERT form numbers them.
TEST_F(wareloader_batch_test, AutoIncrementNeedsNoRightToAlter)
{
	const std::string user = "ins_" + database.substr(4, 12);
	exec("DROP USER IF EXISTS '" + user + "'@'127.0.0.1'");
	exec("CREATE USER '" + user + "'@'127.0.0.1' IDENTIFIED BY 'insert'");
	exec("GRANT SELECT, INSERT ON `" + database + "`.* TO '" + user + "'@'127.0.0.1'");
	std::string schema = item_table("InnoDB") + AUTO_INCREMENT_COLUMN;
	form_result lone = expect_same(schema, item_file(1, 10, 7, item(2, "Again")), item_file(100, 3), 4,
	                               "db_server_id: " + user + "\ndb_server_pw: insert\n");
	EXPECT_EQ(lone.status, 1);
	ASSERT_EQ(lone.rows.size(), 6u);
	EXPECT_EQ(lone.rows[5][0], "55");
	exec("DROP USER '" + user + "'@'127.0.0.1'");
}

// Without strict mode the server cuts a value and warns: the same cut values
// are stored, and each warning is printed for its item as a lone INSERT of
// it reports it.
TEST_F(wareloader_batch_test, NonStrictCutsAndWarnsAsTheOneInsertForm)
{
	own_server server({"--sql-mode="});
	ASSERT_NO_FATAL_FAILURE(use_server(server.port()));
	std::string first = item_file(1, 10, 6, item(6, too_long));
	first += "77,Bad,JN,x,10,5,1,0,0,0,0,0,2,0,0,0,0,{},{}\n";
	first += " 78abc,Odd,JN, 3,10abc,-5,70000,1e2,0x1F,0,0,0,2,0,0,0,0,{},{}\n";
	for (const char *engine : {"InnoDB", "MyISAM"}) {
		SCOPED_TRACE(engine);
		form_result lone = expect_same(item_table(engine), first, item_file(100, 3, 2, item(101, too_long)), 4);
		EXPECT_EQ(lone.status, 0);
		EXPECT_NE(lone.out.find("db/item_db.txt:7: server warning: Data truncated for column 'Name' at row 1\n"),
		          std::string::npos)
			<< lone.out;
		EXPECT_NE(lone.out.find("db/item_db.txt:12: server warning: Incorrect integer value: 'x' for column"),
		          std::string::npos)
			<< lone.out;
		EXPECT_NE(lone.out.find("read db/item_db.txt done (count=12)\ndb/item_db.txt: items stored with server warnings (count=3)\n"),
		          std::string::npos)
			<< lone.out;
		EXPECT_NE(lone.out.find("db/item_db2.txt:3: server warning: Data truncated for column 'Name' at row 1\n"
		                        "read db/item_db2.txt done (count=3)\ndb/item_db2.txt: items stored with server warnings (count=1)\n"),
		          std::string::npos)
			<< lone.out;

		// A cut value, then a rejected item in the same batch: the warning
		// of the row stored first, then the error, and nothing after.
		std::string failing = item_file(1, 10, 3, item(1, "Again"));
		failing.replace(failing.find("Item2"), 5, too_long);
		form_result failed = expect_same(item_table(engine), failing, "", 4);
		EXPECT_EQ(failed.status, 1);
		EXPECT_NE(failed.out.find("db/item_db.txt:3: server warning: Data truncated for column 'Name' at row 1\n"
		                          "\nDB server Error (insert `Again`)- Duplicate entry '1' for key 'PRIMARY'\n"),
		          std::string::npos)
			<< failed.out;
	}
}

// The server stores a batch while the next one is read. What the reader says
// about a line of the next batch comes after what the one before it brought
// (its warnings), and never after that one failed, as in the one-INSERT form.
TEST_F(wareloader_batch_test, LinesOfTheNextBatchWaitForTheOneBefore)
{
	own_server server({"--sql-mode="});
	ASSERT_NO_FATAL_FAILURE(use_server(server.port()));
	const std::string malformed = "77,Bad,JN,3\n";
	const std::string long_line = "// " + std::string(1100, 'x') + "\n";
	const struct {
		const char *what;
		std::string settled; // item 2, in the first batch
		std::string read_on; // item 6, in the next
		const char *said;    // in the output of both forms
		bool reader_line_said;
	} cases[] = {
		{"failure, then a malformed line", item(19000, "Dup"), malformed,
		 "Duplicate entry '19000' for key 'PRIMARY'", false},
		{"failure, then a line cut", item(19000, "Dup"), long_line, "Duplicate entry '19000' for key 'PRIMARY'",
		 false},
		{"warning, then a malformed line", item(2, too_long), malformed,
		 "db/item_db.txt:3: server warning: Data truncated for column 'Name' at row 1\n", true},
		{"warning, then a line cut", item(2, too_long), long_line,
		 "db/item_db.txt:3: server warning: Data truncated for column 'Name' at row 1\n", true},
	};
	for (const char *engine : {"InnoDB", "MyISAM"}) {
		std::string schema = item_table(engine) + "INSERT INTO item_db (ID, Name) VALUES (19000, 'there');";
		for (const auto &c : cases) {
			SCOPED_TRACE(std::string(engine) + ", " + c.what);
			std::string first = item_file(1, 12, 2, c.settled);
			first.insert(first.find(item(6, "Item6")), c.read_on);
			form_result lone = expect_same(schema, first, "", 4);
			EXPECT_NE(lone.out.find(c.said), std::string::npos) << lone.out;
			EXPECT_EQ(lone.out.find("db/item_db.txt:7: ") != std::string::npos, c.reader_line_said) << lone.out;
		}
	}
}

// A small max_allowed_packet cuts batches by bytes before db_batch_rows; the
// server's statement counts show what each form sent: db_batch_rows: 1 one
// INSERT an item and no prepared statement, the batches a few executions and
// the replay of the failed one.
TEST_F(wareloader_batch_test, SmallPacketsMakeMoreBatchesWithTheSameResult)
{
	own_server server({"--max-allowed-packet=16384"});
	ASSERT_NO_FATAL_FAILURE(use_server(server.port()));
	std::string first = item_file(1, 300, 250, item(3, "Again"));
	const std::string schema = item_table("InnoDB");
	unsigned long long inserts = global_status("Com_insert");
	unsigned long long executions = global_status("Com_stmt_execute");
	form_result lone = run_form(schema, first, "", 1);
	EXPECT_EQ(global_status("Com_insert") - inserts, 250u);
	EXPECT_EQ(global_status("Com_stmt_execute") - executions, 0u);
	EXPECT_EQ(lone.status, 1);
	EXPECT_EQ(lone.rows.size(), 249u);

	inserts = global_status("Com_insert");
	executions = global_status("Com_stmt_execute");
	form_result batched = run_form(schema, first, "", 1000);
	// 249 items of about 250 wire bytes in batches below 16 KiB; the failed
	// one is sent again in halves until its rejected item goes alone.
	unsigned long long sent = global_status("Com_stmt_execute") - executions;
	EXPECT_GE(sent, 3u);
	EXPECT_LE(sent, 20u);
	// Com_insert counts the executions too. Halves of an odd size end in up
	// to three lone rows.
	unsigned long long replayed = global_status("Com_insert") - inserts - sent;
	EXPECT_GE(replayed, 1u);
	EXPECT_LE(replayed, 3u);
	EXPECT_EQ(batched.status, lone.status);
	EXPECT_EQ(batched.out, lone.out);
	EXPECT_EQ(batched.rows, lone.rows);
}

// A table numbered by AUTO_INCREMENT still gets its items in batches, which
// send the numbers: 250 items in batches of 100 are three executions and no
// INSERT of an item alone.
TEST_F(wareloader_batch_test, AnAutoIncrementTableGetsItsItemsInBatches)
{
	own_server server;
	ASSERT_NO_FATAL_FAILURE(use_server(server.port()));
	for (const char *engine : {"InnoDB", "MyISAM"}) {
		SCOPED_TRACE(engine);
		unsigned long long inserts = global_status("Com_insert");
		unsigned long long executions = global_status("Com_stmt_execute");
		form_result batched = run_form(item_table(engine) + AUTO_INCREMENT_COLUMN, item_file(1, 250), "", 100);
		EXPECT_EQ(batched.status, 0) << batched.out;
		EXPECT_EQ(batched.rows.size(), 250u);
		EXPECT_EQ(global_status("Com_stmt_execute") - executions, 3u);
		// Com_insert counts the executions, and the row next_number adds.
		EXPECT_EQ(global_status("Com_insert") - inserts, 3u + 1u);
	}
}

// The bytes a batch is cut by bound the bytes the server receives: runs of
// n and 2n items of one shape differ by n rows of a bulk execution, which
// take no more than item_batch_row_bytes says, with length prefixes of one
// byte and, for a long script, of three.
TEST_F(wareloader_batch_test, RowBytesBoundTheBytesTheServerReceives)
{
	own_server server;
	ASSERT_NO_FATAL_FAILURE(use_server(server.port()));
	const size_t n = 100;
	for (size_t script_length : {0, 600}) {
		SCOPED_TRACE("a script of " + std::to_string(script_length) + " bytes");
		const std::string script(script_length, 's');
		auto line = [&](size_t id) {
			return std::to_string(id) + ",Item" + std::to_string(id) + ",JN,3,10,5,1,0,0,0,0,0,2,0,0,0,0,{" +
			       script + "},{}\n";
		};
		auto received = [&](size_t count) {
			std::string file;
			for (size_t i = 0; i < count; i++)
				file += line(1000 + i);
			unsigned long long before = global_status("Bytes_received");
			form_result f = run_form(item_table("InnoDB"), file, "", 1000);
			EXPECT_EQ(f.status, 0) << f.out;
			EXPECT_EQ(f.rows.size(), count);
			return global_status("Bytes_received") - before;
		};
		unsigned long long rows_bytes = received(2 * n) - received(n);
		item_line it;
		ASSERT_EQ(item_parse_line(line(1000), it), ITEM_LINE_ITEM);
		size_t values = 0;
		for (int c = 0; c < ITEM_COLUMNS; c++)
			values += item_column_value(it, c).size();
		EXPECT_GT(rows_bytes, n * values); // the measure sees the rows and more
		EXPECT_LE(rows_bytes, n * item_batch_row_bytes(it));
	}
}

// A refused batch is found out by halves: about log2 of the batch in
// statements, where one INSERT an item would cost up to the whole batch. On
// MyISAM the rows kept say where it failed, so one INSERT of that item does.
TEST_F(wareloader_batch_test, ARefusedBatchIsSearchedByHalves)
{
	own_server server;
	ASSERT_NO_FATAL_FAILURE(use_server(server.port()));
	const int batch = 64;
	for (const char *engine : {"InnoDB", "MyISAM"}) {
		std::string schema = item_table(engine) + "INSERT INTO item_db (ID, Name) VALUES (19000, 'there');";
		for (int position : {1, 2, 33, 58, 64}) {
			SCOPED_TRACE(std::string(engine) + ", rejected item at " + std::to_string(position) + " of its batch");
			// Three whole batches go in before the one that fails.
			std::string first = item_file(1, 300, 3 * batch + position, item(19000, "Dup"));
			form_result lone = run_form(schema, first, "", 1);
			unsigned long long inserts = global_status("Com_insert");
			unsigned long long executions = global_status("Com_stmt_execute");
			form_result batched = run_form(schema, first, "", batch);
			unsigned long long sent = global_status("Com_stmt_execute") - executions;
			// Com_insert counts the executions too, and the schema's INSERT.
			unsigned long long replayed = global_status("Com_insert") - inserts - sent - 1;
			EXPECT_EQ(batched.status, 1);
			EXPECT_EQ(batched.out, lone.out);
			EXPECT_EQ(batched.rows, lone.rows);
			if (std::string(engine) == "MyISAM") {
				EXPECT_EQ(sent, 4u);
				EXPECT_EQ(replayed, 1u);
			} else {
				// Two statements for each of the six halvings of 64 rows at
				// most, the last rows alone as INSERTs.
				EXPECT_GE(sent, 4u + 5u);
				EXPECT_LE(sent + replayed, 4u + 2u * 6u);
				EXPECT_GE(replayed, 1u);
				EXPECT_LE(replayed, 2u);
			}
		}
	}
}

// Through a proxy that clears bulk execution from the server's greeting,
// batches go as multi-row INSERTs, held to the same rules: the same rows,
// numbers, errors and warnings as one INSERT an item, wherever an item
// fails, in strict mode and without it. A full batch is the prepared
// multi-row INSERT with its values bound, every other one its text.
TEST_F(wareloader_batch_test, MultiRowFormWithoutBulkExecutionMatches)
{
	for (const char *sql_mode : {"STRICT_TRANS_TABLES", ""}) {
		SCOPED_TRACE(std::string("sql_mode ") + sql_mode);
		own_server server({std::string("--sql-mode=") + sql_mode});
		ASSERT_NO_FATAL_FAILURE(use_server(server.port()));
		tcp_proxy proxy(server.port(), 0, true);
		ASSERT_GT(proxy.port(), 0);
		const std::string through = "db_server_port: " + std::to_string(proxy.port()) + "\n";
		for (const char *engine : {"InnoDB", "MyISAM"}) {
			for (bool numbered : {false, true}) {
				std::string schema = item_table(engine) + (numbered ? AUTO_INCREMENT_COLUMN : "") +
				                     "INSERT INTO item_db (ID, Name) VALUES (19000, 'there');" + TRIGGER;
				for (const auto &p : positions) {
					for (const auto &f : failures) {
						SCOPED_TRACE(std::string(engine) + (numbered ? ", numbered, " : ", ") + f.what +
						             " at the " + p.what);
						std::string first = item_file(1, 10, p.file == 1 ? p.position : 0, f.line);
						std::string second = item_file(100, 3, p.file == 2 ? p.position : 0, f.line);
						expect_same(schema, first, second, 4, through);
					}
				}
				SCOPED_TRACE(std::string(engine) + (numbered ? ", numbered" : "") + ", clean");
				form_result clean = expect_same(schema, item_file(1, 10, 6, item(6, too_long)), item_file(100, 3), 4,
				                                through);
				EXPECT_EQ(clean.status, *sql_mode ? 1 : 0);
			}
		}
		// 13 items in batches of 4: 4, 4 and 2 of the first file, 3 of the
		// second; the two full ones prepared (Com_insert counts each
		// execution too).
		unsigned long long executions = global_status("Com_stmt_execute");
		unsigned long long inserts = global_status("Com_insert");
		run_form(item_table("InnoDB"), item_file(1, 10), item_file(100, 3), 4, through);
		EXPECT_EQ(global_status("Com_stmt_execute") - executions, 2u);
		EXPECT_EQ(global_status("Com_insert") - inserts, 4u);
	}
}

} // namespace
