// The progress line: drawn on standard error only when that is a terminal,
// cleared before any line of standard output and at the end, and absent from
// pipes so scripted output stays as it is.
#include "mariadb_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace {

const char CLEAR[] = "\r\033[K";

struct pty_result {
	int exit_status = -1;
	std::string terminal; // what reached the terminal
	std::string piped;    // what reached the pipe (standard output, when not the terminal)
};

// Runs program in cwd with standard error on a new pseudo-terminal (of the
// given width, when not 0), and standard output there too or on a pipe.
pty_result run_on_terminal(const std::string &program, const std::string &cwd, bool stdout_too,
                           unsigned short columns = 0, const char *option = nullptr)
{
	pty_result res;
	int master = posix_openpt(O_RDWR | O_NOCTTY);
	EXPECT_GE(master, 0);
	EXPECT_EQ(grantpt(master), 0);
	EXPECT_EQ(unlockpt(master), 0);
	if (columns > 0) {
		struct winsize ws = {};
		ws.ws_row = 24;
		ws.ws_col = columns;
		EXPECT_EQ(ioctl(master, TIOCSWINSZ, &ws), 0);
	}
	std::string slave_name = ptsname(master);
	int out[2];
	EXPECT_EQ(pipe(out), 0);
	pid_t pid = fork();
	if (pid == 0) {
		int slave = open(slave_name.c_str(), O_RDWR);
		int devnull = open("/dev/null", O_RDONLY);
		dup2(devnull, 0);
		dup2(stdout_too ? slave : out[1], 1);
		dup2(slave, 2);
		close_range(3, ~0U, 0);
		if (chdir(cwd.c_str()) != 0)
			_exit(126);
		execl(program.c_str(), program.c_str(), option, (char *)nullptr);
		_exit(127);
	}
	close(out[1]);
	int fds[2] = {master, out[0]};
	std::string *sinks[2] = {&res.terminal, &res.piped};
	bool open_end[2] = {true, true};
	int status = 0;
	bool exited = false;
	for (int rounds = 0; rounds < 6000 && (open_end[0] || open_end[1]); rounds++) {
		pollfd p[2] = {{open_end[0] ? fds[0] : -1, POLLIN, 0}, {open_end[1] ? fds[1] : -1, POLLIN, 0}};
		poll(p, 2, 10);
		for (int i = 0; i < 2; i++) {
			if (!open_end[i] || !(p[i].revents & (POLLIN | POLLHUP | POLLERR)))
				continue;
			char buf[4096];
			ssize_t n = read(fds[i], buf, sizeof buf);
			if (n > 0)
				sinks[i]->append(buf, n);
			else
				open_end[i] = false; // a pty master reads EIO once the last slave is closed
		}
		if (!exited && waitpid(pid, &status, WNOHANG) == pid)
			exited = true;
		if (exited && !(p[0].revents & POLLIN) && !(p[1].revents & POLLIN) && rounds > 0)
			break;
	}
	if (!exited)
		waitpid(pid, &status, 0);
	close(master);
	close(out[0]);
	res.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	return res;
}

std::string items(int n)
{
	std::string text;
	for (int i = 1; i <= n; i++)
		text += std::to_string(i) + ",Name,JN,3,10,5,1,0,0,0,0,0,2,0,0,0,0,{},{}\n";
	return text;
}

class progress_test : public mariadb_test {
protected:
	void SetUp() override
	{
		mariadb_test::SetUp();
		write("conf/map_zavine.conf", settings());
		write("conf/login_zavine.conf", settings());
		load_schema("item_db.sql");
		load_schema("login.sql");
		write("db/item_db.txt", items(50));
		exec("INSERT INTO login (userid, user_pass) VALUES ('a', 'x'), ('b', 'y')");
	}
	std::string program(const std::string &name) { return std::string(BUILD_DIR) + "/" + name; }
};

TEST_F(progress_test, WareloaderShowsTheFileAndClearsTheLineBeforeEachOutputLine)
{
	pty_result r = run_on_terminal(program("wareloader"), workdir, false);
	EXPECT_EQ(r.exit_status, 0) << r.piped;
	EXPECT_NE(r.terminal.find("db/item_db.txt: "), std::string::npos) << r.terminal;
	EXPECT_NE(r.terminal.find(" MB read, "), std::string::npos) << r.terminal;
	EXPECT_NE(r.terminal.find(" items stored, "), std::string::npos) << r.terminal;
	// Cleared at the end, and nothing of it on the pipe.
	ASSERT_GE(r.terminal.size(), sizeof CLEAR - 1);
	EXPECT_EQ(r.terminal.substr(r.terminal.size() - (sizeof CLEAR - 1)), CLEAR);
	EXPECT_EQ(r.piped.find('\033'), std::string::npos) << r.piped;
	EXPECT_NE(r.piped.find("read db/item_db.txt done (count=50)\n"), std::string::npos) << r.piped;

	// On one terminal, every output line starts on a cleared row.
	exec("DELETE FROM item_db");
	r = run_on_terminal(program("wareloader"), workdir, true);
	EXPECT_EQ(r.exit_status, 0) << r.terminal;
	size_t at = r.terminal.find("read db/item_db.txt done (count=50)");
	ASSERT_NE(at, std::string::npos) << r.terminal;
	EXPECT_EQ(r.terminal.substr(at - (sizeof CLEAR - 1), sizeof CLEAR - 1), CLEAR) << r.terminal;
}

// On a narrow terminal each drawn line stays within one row, so the clear
// before the next takes all of it away.
TEST_F(progress_test, TheLineIsCutToTheTerminalWidth)
{
	for (unsigned short columns : {30, 12}) {
		SCOPED_TRACE(columns);
		exec("DELETE FROM item_db");
		pty_result r = run_on_terminal(program("wareloader"), workdir, false, columns);
		EXPECT_EQ(r.exit_status, 0) << r.piped;
		size_t draws = 0;
		for (size_t at = r.terminal.find(CLEAR); at != std::string::npos;) {
			size_t next = r.terminal.find(CLEAR, at + 1);
			std::string line = r.terminal.substr(at + sizeof CLEAR - 1, next == std::string::npos ? std::string::npos
			                                                                                      : next - at - (sizeof CLEAR - 1));
			EXPECT_LT(line.size(), columns) << line;
			draws += line.empty() ? 0 : 1;
			at = next;
		}
		EXPECT_GE(draws, 1u);
		EXPECT_NE(r.terminal.find(std::string(CLEAR) + std::string("db/item_db.txt: 0.0 of 0.0 MB read").substr(0, columns - 1u)),
		          std::string::npos) << r.terminal;
	}
}

TEST_F(progress_test, CreddigestShowsAccountsDoneOfTheTotal)
{
	pty_result r = run_on_terminal(program("creddigest"), workdir, false);
	EXPECT_EQ(r.exit_status, 0) << r.piped;
	EXPECT_NE(r.terminal.find(" of 2, "), std::string::npos) << r.terminal;
	EXPECT_EQ(r.terminal.substr(r.terminal.size() - (sizeof CLEAR - 1)), CLEAR);
	EXPECT_EQ(r.piped.find('\033'), std::string::npos) << r.piped;
}

// --quiet draws nothing, even on a terminal; the lines it keeps still come.
TEST_F(progress_test, QuietDrawsNoLine)
{
	for (const char *name : {"wareloader", "creddigest"}) {
		SCOPED_TRACE(name);
		pty_result r = run_on_terminal(program(name), workdir, false, 0, "--quiet");
		EXPECT_EQ(r.exit_status, 0) << r.piped;
		EXPECT_EQ(r.terminal, "");
		EXPECT_NE(r.piped.find("connect success!\n"), std::string::npos) << r.piped;
	}
}

size_t count_of(const std::string &text, const std::string &what)
{
	size_t n = 0;
	for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
		n++;
	return n;
}

// Every item calls for a redraw, so only the throttle keeps the draws to one
// per PROGRESS_REDRAW_MS of the run (and one at the start).
TEST_F(progress_test, WareloaderRedrawsAtMostEveryQuarterSecondAndClearsOnce)
{
	write("db/item_db.txt", items(19999));
	auto started = std::chrono::steady_clock::now();
	pty_result r = run_on_terminal(program("wareloader"), workdir, false);
	auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
	ASSERT_EQ(r.exit_status, 0) << r.piped;
	size_t draws = count_of(r.terminal, " items stored, ");
	EXPECT_GE(draws, 1u);
	EXPECT_LE(draws, 1 + (size_t)ms / 250) << ms << " ms";
	// A clear only takes a line away that is shown: never two in a row.
	EXPECT_EQ(count_of(r.terminal, std::string(CLEAR) + CLEAR), 0u) << r.terminal.substr(0, 2000);
	EXPECT_EQ(r.terminal.substr(r.terminal.size() - (sizeof CLEAR - 1)), CLEAR);
}

TEST_F(progress_test, NothingOfItReachesAPipe)
{
	process_result r = run("wareloader");
	EXPECT_EQ(r.exit_status, 0);
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.out.find('\033'), std::string::npos);
	r = run("creddigest");
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.out.find('\033'), std::string::npos);
}

} // namespace
