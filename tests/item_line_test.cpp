// Item lines: which lines are items, how fields and scripts are cut, and the
// exact insert statement.
#include "item_line.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

const std::string fields16 = "Name,JName,3,10,5,1,0,0,0,0,0,2,0,0,0,0";

std::string item(const std::string &id, const std::string &scripts)
{
	return id + "," + fields16 + "," + scripts;
}

TEST(ItemParseLine, SkipsWhatIsNoItem)
{
	const char *lines[] = {
		"// comment\n", "//1,a,b\n", "\n", "", "ID,Name,JName\n",
		"0,a,b,c,d,e,f,g,h,i,j,k,l,m,n,o,p,{},{}\n",
		"20000,a,b,c,d,e,f,g,h,i,j,k,l,m,n,o,p,{},{}\n",
		"-5,a,b,c,d,e,f,g,h,i,j,k,l,m,n,o,p,{},{}\n",
		" //1,a,b,c,d,e,f,g,h,i,j,k,l,m,n,o,p,{},{}\n",
		"99999999999,a,b,c,d,e,f,g,h,i,j,k,l,m,n,o,p,{},{}\n",
	};
	for (const char *l : lines) {
		item_line it;
		EXPECT_EQ(item_parse_line(l, it), ITEM_LINE_SKIP) << l;
	}
}

TEST(ItemParseLine, CutsSeventeenFieldsAndTwoScripts)
{
	const struct {
		std::string line;
		std::string id, use, equip;
	} cases[] = {
		{item("1", "{a, b},{c,'d'}\n"), "1", "a, b", "c,'d'"},
		{item("19999", "{},{}\r\n"), "19999", "", ""},
		{item("7", "{},{}\n"), "7", "", "\n"},          // bare line feed is kept
		{item("7", "{,},{x}\n"), "7", "", "x"},          // exactly one comma is empty
		{item("7", "{ ,},{x}\n"), "7", " ,", "x"},       // a blank before it is not
		{item("7", "{x}{y}tail\n"), "7", "x", "y"},
		{item("7", "{{x}},{y}\n"), "7", "x", "x"},       // braces cannot be nested
		{item("7", "{x},{y}"), "7", "x", "y"},
		{item("  12ab", "{},{}\r\n"), "  12ab", "", ""},
	};
	for (const auto &c : cases) {
		item_line it;
		ASSERT_EQ(item_parse_line(c.line, it), ITEM_LINE_ITEM) << c.line;
		EXPECT_EQ(it.field[0], c.id);
		EXPECT_EQ(it.field[1], "Name");
		EXPECT_EQ(it.field[16], "0");
		EXPECT_EQ(it.use_script, c.use) << c.line;
		EXPECT_EQ(it.equip_script, c.equip) << c.line;
	}
}

TEST(ItemParseLine, ReportsWhyAnAcceptedIdIsNoItem)
{
	const struct {
		std::string line;
		std::string reason;
	} cases[] = {
		{"5,a,b,c\n", "fewer than 17 fields before the scripts"},
		{"5," + fields16 + "\n", "fewer than 17 fields before the scripts"},
		{item("5", "no scripts\n"), "fewer than two scripts"},
		{item("5", "{only one}\n"), "fewer than two scripts"},
		{item("5", "{x},{}"), "the second script has no text"},
	};
	for (const auto &c : cases) {
		item_line it;
		EXPECT_EQ(item_parse_line(c.line, it), ITEM_LINE_MALFORMED) << c.line;
		EXPECT_EQ(it.reason, c.reason) << c.line;
	}
}

TEST(ItemInsertSql, QuotesEveryValueAndTheTableName)
{
	item_line it;
	ASSERT_EQ(item_parse_line("501,Miller's\\Axe,J\"N,0,1,2,3,4,5,6,7,8,9,10,11,12,13,{say 'hi', 2;},{}\r\n", it),
	          ITEM_LINE_ITEM);
	EXPECT_EQ(item_insert_sql("my`items", it),
	          "INSERT INTO `my``items` (`ID`,`Name`,`JName`,`Type`,`Price`,`Sell`,`Weight`,`ATK`,`DEF`,"
	          "`Range`,`Slot`,`Job`,`Gender`,`Loc`,`wLV`,`eLV`,`View`,`UseScript`,`EquipScript`) VALUES "
	          "('501','Miller\\'s\\\\Axe','J\"N','0','1','2','3','4','5','6','7','8','9','10','11','12','13',"
	          "'{say \\'hi\\', 2;}','{}')\n");
}

// Reads the quoted values after VALUES the way the server does, with MySQL's
// backslash sequences, so that a value that could end its literal early or
// change its bytes shows up as a mismatch.
std::vector<std::string> server_values(const std::string &sql)
{
	std::vector<std::string> values;
	size_t i = sql.find(" VALUES (");
	if (i == std::string::npos)
		return values;
	i += 9;
	while (i < sql.size() && sql[i] == '\'') {
		std::string v;
		for (i++; i < sql.size(); i++) {
			char c = sql[i];
			if (c == '\\' && i + 1 < sql.size()) {
				char e = sql[++i];
				const std::string from = "0bnrtZ", to = std::string("\0\b\n\r\t\x1a", 6);
				size_t k = from.find(e);
				if (k != std::string::npos)
					v += to[k];
				else if (e == '%' || e == '_')
					v += std::string("\\") + e;
				else
					v += e;
			} else if (c == '\'' && i + 1 < sql.size() && sql[i + 1] == '\'') {
				v += '\'';
				i++;
			} else if (c == '\'') {
				break;
			} else {
				v += c;
			}
		}
		values.push_back(v);
		i++;
		if (i < sql.size() && sql[i] == ',')
			i++;
		else
			break;
	}
	EXPECT_EQ(sql.substr(i), ")\n");
	return values;
}

TEST(ItemInsertSql, RandomLinesReachTheServerExactlyAsCut)
{
	const std::string alphabet = "a'\\,{} \r\n\"%_nZ0\x80\xff";
	std::mt19937 rng(7);
	int items = 0;
	for (int n = 0; n < 20000; n++) {
		std::string line = std::to_string(1 + rng() % 19999);
		size_t len = rng() % 120;
		for (size_t k = 0; k < len; k++)
			line += rng() % 3 ? alphabet[rng() % alphabet.size()] : ',';
		item_line it;
		if (item_parse_line(line, it) != ITEM_LINE_ITEM)
			continue;
		items++;
		std::vector<std::string> expected(it.field, it.field + ITEM_PLAIN_FIELDS);
		expected.push_back("{" + it.use_script + "}");
		expected.push_back("{" + it.equip_script + "}");
		ASSERT_EQ(server_values(item_insert_sql("item_db", it)), expected) << line;
		std::string rejoined;
		for (const std::string &f : it.field)
			rejoined += f + ",";
		ASSERT_EQ(line.substr(0, rejoined.size()), rejoined) << line;
	}
	EXPECT_GT(items, 1000);
}

} // namespace
