// Item lines: which lines are items, how fields and scripts are cut, and the
// exact insert statement.
#include "item_line.h"

#include <gtest/gtest.h>

#include "sql_literal_reader.h"

#include <random>
#include <string>
#include <vector>

namespace {

const std::string fields16 = "Name,JName,3,10,5,1,0,0,0,0,0,2,0,0,0,0";

std::string item(const std::string &id, const std::string &scripts)
{
	return id + "," + fields16 + "," + scripts;
}

TEST(ItemParseLine, SkipsWhatIsNoItemSilently)
{
	const char *lines[] = {
		"// comment\n", "//1,a,b,c,d,e,f,g,h,i,j,k,l,m,n,o,p,{},{}\n", "\n", "", "  \t\r\n",
		"ID,Name,JName\n", "Name,a,b,c,d,e,f,g,h,i,j,k,l,m,n,o\n", ",0,0,0,{},{}\n",
	};
	for (const char *l : lines) {
		item_line it;
		EXPECT_EQ(item_parse_line(l, it), ITEM_LINE_SKIP) << l;
	}
}

// A line that starts with a number or has an item's commas was meant as an
// item: it is no longer silent when its id cannot be imported.
TEST(ItemParseLine, NamesTheIdOfALineMeantAsAnItem)
{
	const std::string tail = ",a,b,c,d,e,f,g,h,i,j,k,l,m,n,o,p,{},{}\n";
	const struct {
		std::string line;
		std::string reason;
	} cases[] = {
		{"0" + tail, "id '0' is not from 1 to 19999"},
		{"20000" + tail, "id '20000' is not from 1 to 19999"},
		{"-5" + tail, "id '-5' is not from 1 to 19999"},
		{"99999999999" + tail, "id '99999999999' is not from 1 to 19999"},
		{"200000\r\n", "id '200000' is not from 1 to 19999"},
		{" 0 apples\n", "id ' 0 apples' is not from 1 to 19999"},
		{" //1" + tail, "the id ' //1' is not a number"},
		{"abc" + tail, "the id 'abc' is not a number"},
		{tail.substr(1), "the id 'a' is not a number"},
		{std::string(50, 'x') + tail, "the id '" + std::string(40, 'x') + "...' is not a number"},
	};
	for (const auto &c : cases) {
		item_line it;
		EXPECT_EQ(item_parse_line(c.line, it), ITEM_LINE_MALFORMED) << c.line;
		EXPECT_EQ(it.reason, c.reason) << c.line;
	}
}

// An id read by its leading number but written otherwise may become another
// id in a numeric column (the server rounds "12.6" to 13): the item says so.
TEST(ItemParseLine, MarksAnIdThatIsNoPlainWholeNumber)
{
	const struct {
		const char *id;
		bool not_plain;
	} cases[] = {
		{"12", false}, {" 12", false}, {"12 ", false}, {"\t012\t", false},
		{"12.6", true}, {"1e2", true}, {"12x", true}, {"+5", true}, {"1 2", true},
	};
	for (const auto &c : cases) {
		item_line it;
		ASSERT_EQ(item_parse_line(item(c.id, "{},{}\n"), it), ITEM_LINE_ITEM) << c.id;
		EXPECT_EQ(it.id_not_plain, c.not_plain) << c.id;
	}
	// The id the numeric column makes of it, by which ids compare.
	const struct {
		const char *id;
		int number;
	} numbers[] = {{"12", 12},  {" 012\t", 12}, {"5e3", 5000}, {"12.6", 13}, {"12.5", 13}, {"12.49", 12},
	               {"1.9e1", 19}, {"+5", 5},       {"12x", 12},   {"1e", 1},    {"1.5e1x", 15}, {"6e+0", 6}};
	for (const auto &c : numbers) {
		item_line it;
		ASSERT_EQ(item_parse_line(item(c.id, "{},{}\n"), it), ITEM_LINE_ITEM) << c.id;
		EXPECT_EQ(it.id, c.number) << c.id;
	}
	item_line it;
	ASSERT_EQ(item_parse_line(item("12.6", "{},{}\n"), it), ITEM_LINE_ITEM);
	EXPECT_EQ(item_id_warning(it), "id '12.6' is not a plain whole number; the ID column decides what it becomes");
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

// A script part with more braces than its two pairs is still extracted as
// always; the item says which script was cut and at which brace (offset in
// the script part here; -1: nothing cut).
TEST(ItemParseLine, NamesTheScriptCutAtABrace)
{
	const struct {
		std::string scripts;
		std::string use, equip;
		int cut_script;
		int at;
	} cases[] = {
		{"{a},{b}\n", "a", "b", 0, -1},
		{"{},{}\r\n", "", "", 0, -1},
		{"{x}{y}tail\n", "x", "y", 0, -1},
		{"{a},{b\n", "a", "b\n", 0, -1},            // unclosed, but no brace inside
		{"x},{a},{b}\n", "a", "b", 0, -1},          // before the first script: ignored
		{"{ if (r>6) { bonus 10; } bonus 1; },{}\n", " if (r>6) ", " bonus 10; ", 1, 11},
		{"{{x}},{y}\n", "x", "x", 1, 1},
		{"{a}b},{c}\n", "a", "c", 1, 2},              // closed too early
		{"{a},{ if (x) { y; } }\n", "a", " if (x) ", 2, 13},
		{"{a},{b} }\n", "a", "b", 2, 6},              // a brace after the second script
		{"{a},{b}{c}\n", "a", "b", 2, 6},
		{"{a},{}}\n", "a", "\n", 2, 5},
	};
	for (const auto &c : cases) {
		std::string line = item("7", c.scripts);
		item_line it;
		ASSERT_EQ(item_parse_line(line, it), ITEM_LINE_ITEM) << c.scripts;
		EXPECT_EQ(it.use_script, c.use) << c.scripts;
		EXPECT_EQ(it.equip_script, c.equip) << c.scripts;
		EXPECT_EQ(it.cut_script, c.cut_script) << c.scripts;
		if (c.at >= 0) {
			EXPECT_EQ(it.cut_at, line.size() - c.scripts.size() + (size_t)c.at) << c.scripts;
		}
	}
}

TEST(ItemParseLine, CutWarningGivesTheColumnInThePhysicalLine)
{
	item_line it;
	std::string line = item("7", "{a{b},{c}\n");
	ASSERT_EQ(item_parse_line(line, it), ITEM_LINE_ITEM);
	size_t column = line.find("{b") + 1;
	const std::string second = ", and the second script stored is '{b}'";
	EXPECT_EQ(item_cut_warning(it, 0), "the first script was stored cut at the brace in column " +
	                                       std::to_string(column) + " (a script cannot hold braces)" + second);
	EXPECT_EQ(item_cut_warning(it, 1019), "the first script was stored cut at the brace in column " +
	                                          std::to_string(column + 1019) + " (a script cannot hold braces)" +
	                                          second);
	// A later line without braces inside starts clean.
	ASSERT_EQ(item_parse_line(item("8", "{a},{b}\n"), it), ITEM_LINE_ITEM);
	EXPECT_EQ(it.cut_script, 0);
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
		ASSERT_EQ(sql_row_values(item_insert_sql("item_db", it)), expected) << line;
		std::string rejoined;
		for (const std::string &f : it.field)
			rejoined += f + ",";
		ASSERT_EQ(line.substr(0, rejoined.size()), rejoined) << line;
	}
	EXPECT_GT(items, 1000);
}

} // namespace

// Ids in any notation are held to the range as the ID column rounds them;
// numbers followed by blanks are marked, wherever they stand.
TEST(ItemParseLine, NotationsAreHeldToTheRangeAsTheColumnRoundsThem)
{
	const struct {
		std::string id;
		item_line_kind kind;
		std::string reason;
	} cases[] = {
		{"1e-1", ITEM_LINE_MALFORMED, "id '1e-1' is not from 1 to 19999: as a number it is 0.1"},
		// Its leading digits decide first, as they always have.
		{"0.5", ITEM_LINE_MALFORMED, "id '0.5' is not from 1 to 19999"},
		{"19999.4", ITEM_LINE_ITEM, ""},
		{"19999.5", ITEM_LINE_MALFORMED, "id '19999.5' is not from 1 to 19999: as a number it is 19999.5"},
		{"1e5", ITEM_LINE_MALFORMED, "id '1e5' is not from 1 to 19999: as a number it is 100000"},
		{"1e4", ITEM_LINE_ITEM, ""},
		{"12x", ITEM_LINE_ITEM, ""},
		{"1e", ITEM_LINE_ITEM, ""},
	};
	for (const auto &c : cases) {
		item_line it;
		EXPECT_EQ(item_parse_line(item(c.id, "{},{}\n"), it), c.kind) << c.id;
		EXPECT_EQ(it.reason, c.reason) << c.id;
	}
	item_line it;
	ASSERT_EQ(item_parse_line("7,Name,JN,3,10 ,5,1,0,0,0,0,0,2,0,0,0,0,{},{}\n", it), ITEM_LINE_ITEM);
	EXPECT_EQ(it.blank_number_field, 5);
	EXPECT_EQ(item_blank_number_warning(it), "Price '10 ' is a number followed by blanks: a numeric column refuses it "
	                                         "(a server that is not strict cuts the blanks with a warning), a text "
	                                         "column keeps them");
	ASSERT_EQ(item_parse_line("7 ,Name ,JN,3,10,5,1,0,0,0,0,0,2,0,0,0,0,{},{}\n", it), ITEM_LINE_ITEM);
	EXPECT_EQ(it.blank_number_field, 1);
	ASSERT_EQ(item_parse_line("7,Name ,JN,3,10,5,1,0,0,0,0,0,2,0,0,0,0,{},{}\n", it), ITEM_LINE_ITEM);
	EXPECT_EQ(it.blank_number_field, 0);	// Every blank the number reader skips, the invisible ones too.
	const struct {
		std::string line;
		int field;
	} blanks[] = {
		{"7,Name,JN,3,10\v,5,1,0,0,0,0,0,2,0,0,0,0,{},{}\n", 5},
		{"7,Name,JN,3,10\f,5,1,0,0,0,0,0,2,0,0,0,0,{},{}\n", 5},
		{"7,Name,JN,3,10\r,5,1,0,0,0,0,0,2,0,0,0,0,{},{}\n", 5},
		{"7,Name,JN,3,10\t,5,1,0,0,0,0,0,2,0,0,0,0,{},{}\n", 5},
		{"4\v,Name,JN,3,10,5,1,0,0,0,0,0,2,0,0,0,0,{},{}\n", 1},
		{"7,Name,JN,3,\v10,5,1,0,0,0,0,0,2,0,0,0,0,{},{}\n", 0},
	};
	for (const auto &c : blanks) {
		ASSERT_EQ(item_parse_line(c.line, it), ITEM_LINE_ITEM) << c.line;
		EXPECT_EQ(it.blank_number_field, c.field) << c.line;
	}
}
