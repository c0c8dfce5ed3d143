// Both converters under valgrind's memcheck on the demo data, against the
// private server: any memory error or definitely lost block makes valgrind
// end the program with status 99 instead of its own.
#include "mariadb_fixture.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BUILT_WITH_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define BUILT_WITH_ASAN 1
#endif

namespace {

const char VALGRIND[] = "/usr/bin/valgrind";
// Valgrind runs a program some twenty times slower; the demo runs take well under this.
const int VALGRIND_TIMEOUT_MS = 120000;

std::string read_source_file(const std::string &relative)
{
	std::ifstream f(std::string(SOURCE_DIR) + "/" + relative, std::ios::binary);
	std::stringstream s;
	s << f.rdbuf();
	return s.str();
}

class valgrind_test : public mariadb_test {
protected:
	void SetUp() override
	{
#ifdef BUILT_WITH_ASAN
		GTEST_SKIP() << "valgrind cannot run a program built with AddressSanitizer";
#endif
		if (access(VALGRIND, X_OK) != 0)
			GTEST_SKIP() << "valgrind is not installed";
		mariadb_test::SetUp();
	}
	process_result memcheck(const std::string &program, const std::vector<std::string> &args = {})
	{
		std::vector<std::string> argv = {VALGRIND, "-q", "--error-exitcode=99", "--leak-check=full",
		                                 "--errors-for-leak-kinds=definite",
		                                 std::string(BUILD_DIR) + "/" + program};
		argv.insert(argv.end(), args.begin(), args.end());
		child_process c = spawn_process(argv, workdir);
		return wait_process(c, VALGRIND_TIMEOUT_MS);
	}
};

TEST_F(valgrind_test, WareloaderImportsAndChecksTheDemoFilesCleanly)
{
	load_schema("item_db.sql");
	write("conf/map_zavine.conf", settings());
	write("db/item_db.txt", read_source_file("db/item_db.txt"));
	write("db/item_db2.txt", read_source_file("db/item_db2.txt"));
	process_result r = memcheck("wareloader");
	EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
	EXPECT_EQ(query("SELECT COUNT(*) FROM item_db"), (sql_rows{{"36"}}));

	// Run again, the check passes; the import now fails at the first id stored.
	r = memcheck("wareloader", {"--check"});
	EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
	r = memcheck("wareloader");
	EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
	EXPECT_NE(r.out.find("Duplicate entry"), std::string::npos) << r.out;
}

TEST_F(valgrind_test, CreddigestDigestsAFewAccountsCleanly)
{
	load_schema("login.sql");
	exec("INSERT INTO login (userid, user_pass) VALUES ('ann', 'ann''s pass'), ('bob', 'b\\\\ob'), "
	     "('cid', ''), ('dee', '0123456789abcdef0123456789abcdef')");
	write("conf/login_zavine.conf", settings());
	process_result r = memcheck("creddigest");
	EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
	EXPECT_EQ(query("SELECT COUNT(*) FROM login WHERE user_pass = MD5('ann''s pass') OR "
	                "user_pass = MD5('b\\\\ob') OR user_pass = '0123456789abcdef0123456789abcdef'"),
	          (sql_rows{{"3"}}));
}

} // namespace
