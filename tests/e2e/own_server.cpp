// See own_server.h. The helper script does the work, so these servers are
// started exactly like the shared one.
#include "own_server.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "process.h"

namespace {

std::string script()
{
	return std::string(SOURCE_DIR) + "/scripts/mariadb-private";
}

// Gives 0 when the file is missing, empty or does not start with a number, and callers take 0 as
// no port or no pid.
int read_int(const std::string &path)
{
	std::ifstream f(path);
	int v = 0;
	f >> v;
	return v;
}

bool run_script(const std::vector<std::string> &args)
{
	std::vector<std::string> argv = {script()};
	argv.insert(argv.end(), args.begin(), args.end());
	// Allows two minutes instead of the default one. A script killed at that limit has exit_status
	// -1, so it counts as failed.
	process_result r = run_process(argv, "/", 120000);
	return r.exit_status == 0;
}

// How long a killed server may take to be gone before the test fails.
const int KILL_WAIT_MS = 60000;

// Not a zombie: a killed server nobody reaps keeps its process entry.
bool alive(pid_t p)
{
	// The state is the third field. Once the process is gone the file can't be read, so the
	// extraction fails and the result is false.
	std::ifstream f("/proc/" + std::to_string(p) + "/stat");
	std::string pid_field, name, state;
	return f >> pid_field >> name >> state && state != "Z";
}

} // namespace

own_server::own_server(const std::vector<std::string> &options) : options_(options)
{
	// The destructor cuts the last path component off dir_ to remove the temporary directory
	// itself, so dir_ must stay exactly one level below it.
	dir_ = make_temp_dir() + "/server";
	std::vector<std::string> args = {"start", dir_};
	args.insert(args.end(), options_.begin(), options_.end());
	if (run_script(args))
		port_ = read_int(dir_ + "/port");
}

own_server::~own_server()
{
	run_script({"stop", dir_});
	remove_tree(dir_.substr(0, dir_.rfind('/')));
}

pid_t own_server::pid() const
{
	return read_int(dir_ + "/pid");
}

std::string own_server::socket() const
{
	std::ifstream f(dir_ + "/socket");
	std::string path;
	std::getline(f, path);
	return path;
}

bool own_server::kill_now()
{
	pid_t p = pid();
	if (p <= 0 || ::kill(p, SIGKILL) != 0)
		return false;
	// A restart over a server still dying would find its port and files
	// taken; on a loaded machine the kernel may take a while to reap it.
	return wait_until([p] { return !alive(p); }, KILL_WAIT_MS);
}

bool own_server::restart()
{
	return run_script({"restart", dir_});
}
