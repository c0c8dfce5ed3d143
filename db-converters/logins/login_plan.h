// creddigest --plan: what a run would do, told before it writes, on a
// session the server keeps read-only: the checks the run makes of the table,
// its session, the account's rights and the server, and how many accounts
// the run would digest and leave alone, and why.
#pragma once

// Prints the plan. Returns 0 when a run would digest every password that is
// not a digest already, 1 when it would refuse or could not (one line says
// why); *changes says whether there is a password to digest.
// REQUIRES: the connection is open, its session read-only.
int login_plan_print(bool *changes);
