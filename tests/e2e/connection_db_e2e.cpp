// The session both converters open, against servers whose defaults would
// subvert a run: a character set that can undo the escaping, autocommit off.
#include "mariadb_fixture.h"
#include "own_server.h"

namespace {

class connection_test : public mariadb_test {};

TEST_F(connection_test, OwnServerStartsKillsAndRestarts)
{
	own_server s;
	ASSERT_TRUE(s.started());
	s.kill_now();
	ASSERT_TRUE(s.restart());
}

} // namespace
