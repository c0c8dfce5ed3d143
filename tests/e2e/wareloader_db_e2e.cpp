// wareloader run as an operator runs it, against the private server: what it
// prints, its exit status and the exact bytes it leaves in the item table.
#include "mariadb_fixture.h"

#include <signal.h>

#include <fstream>
#include <sstream>

namespace {

const char *const columns[] = {"ID", "Name", "JName", "Type", "Price", "Sell", "Weight",
                               "ATK", "DEF", "Range", "Slot", "Job", "Gender", "Loc",
                               "wLV", "eLV", "View", "UseScript", "EquipScript"};

// An item table of byte strings, so every value comes back exactly as stored.
std::string raw_item_table(const std::string &name, const std::string &charset = "binary")
{
	std::string sql = "CREATE TABLE `" + name + "` (";
	for (int i = 0; i < 19; i++)
		sql += std::string(i ? "," : "") + "`" + columns[i] + "` " +
		       (charset == "binary" ? "blob" : "text CHARACTER SET " + charset);
	return sql + ")";
}

std::string item(const std::string &id, const std::string &name, const std::string &scripts)
{
	return id + "," + name + ",JN,3,10,5,1,0,0,0,0,0,2,0,0,0,0," + scripts;
}

std::string read_source_file(const std::string &relative)
{
	std::ifstream f(std::string(SOURCE_DIR) + "/" + relative, std::ios::binary);
	std::stringstream s;
	s << f.rdbuf();
	return s.str();
}

const std::string banner = "Connect DB server....\nconnect success!\nConverting....This may take a few minutes...\n";

class wareloader_test : public mariadb_test {
protected:
	void SetUp() override
	{
		mariadb_test::SetUp();
		write("conf/map_zavine.conf", settings());
	}
	sql_rows items(const std::string &table = "item_db")
	{
		return query("SELECT ID, Name, JName, View, UseScript, EquipScript FROM `" + table + "`");
	}
};

TEST_F(wareloader_test, ImportsTheShippedSampleFilesIntoTheShippedTable)
{
	load_schema("item_db.sql");
	write("db/item_db.txt", read_source_file("db/item_db.txt"));
	write("db/item_db2.txt", read_source_file("db/item_db2.txt"));
	process_result r = run("wareloader");
	EXPECT_EQ(r.exit_status, 0);
	EXPECT_EQ(r.out, settings_echo() + banner +
	                     "read db/item_db.txt done (count=30)\nread db/item_db2.txt done (count=6)\n"
	                     "close DB connect....\n");
	EXPECT_EQ(query("SELECT COUNT(*), MIN(ID), MAX(ID) FROM item_db"),
	          (sql_rows{{"36", "1", "19999"}}));
	EXPECT_EQ(query("SELECT Name, UseScript, EquipScript FROM item_db WHERE ID IN (5, 6, 1201) ORDER BY ID"),
	          (sql_rows{{"Miller's_Loaf", "{restore 70,0; say \"it's still warm\";}", "{\n}"},
	                    {"Salt\\Brine", "{restore 20,20;}", "{\n}"},
	                    {"Pike_of_O'Dell", "{}", "{bonus range,3; say \"O'Dell's own\";}"}}));
}

TEST_F(wareloader_test, StoresEveryFieldExactlyAsWritten)
{
	exec(raw_item_table("item_db"));
	std::string long_line = item("3", std::string(1000, 'n'), "{},{}\n");
	std::string file =
		"// comment\n"
		" //2," + std::string("a,b,c,d,e,f,g,h,i,j,k,l,m,n,o,p,{},{}\n") +
		"\n" +
		item("1", "It's\\a \"q\"", "{say 'a, b', 1;},{x=\"\\\\n\";}\r\n") +
		item("19999", "Last", "{},{}\r\n") +
		item("20000", "TooBig", "{},{}\r\n") +
		item("0", "Zero", "{},{}\r\n") +
		item("-1", "Negative", "{},{}\r\n") +
		item(" 12ab", "Lead", "{,},{}\n") +
		item("13", "Blank", "{ ,},{y}\r\n") +
		long_line;
	write("db/item_db.txt", file);
	process_result r = run("wareloader");
	EXPECT_EQ(r.exit_status, 0);
	// The long line is cut after its 1019th character: the first piece has too
	// few fields, the rest reads as id 0.
	EXPECT_EQ(r.out, settings_echo() + banner +
	                     "db/item_db.txt:11: line skipped: fewer than 17 fields before the scripts\n"
	                     "read db/item_db.txt done (count=4)\nclose DB connect....\n");
	EXPECT_EQ(items(), (sql_rows{
		{"1", "It's\\a \"q\"", "JN", "0", "{say 'a, b', 1;}", "{x=\"\\\\n\";}"},
		{"19999", "Last", "JN", "0", "{}", "{}"},
		{" 12ab", "Lead", "JN", "0", "{}", "{\n}"},
		{"13", "Blank", "JN", "0", "{ ,}", "{y}"},
	}));
}

} // namespace
