// The session's sql_mode. A list of what is kept rather than of what is
// dropped: a mode added by a later server is not known to leave values
// alone, so it goes, and the session stays one this program was tested in.
#include "session_mode.h"

#include <algorithm>
#include <cctype>
#include <set>

const char SESSION_STRICT_KEPT_OUT[] = "the server keeps STRICT_ALL_TABLES out of the session's sql_mode";

namespace {

// Modes that only make the server refuse more (bad values, zero dates,
// division by zero, a missing engine, a grant that would make a user,
// a loose GROUP BY): each leaves every value it accepts as it was sent.
// TRADITIONAL stands for a set of these and is shown beside them.
const char *const STRICTNESS_MODES[] = {
	"STRICT_TRANS_TABLES", "STRICT_ALL_TABLES",  "NO_ZERO_IN_DATE",        "NO_ZERO_DATE",
	"ERROR_FOR_DIVISION_BY_ZERO", "TRADITIONAL", "NO_AUTO_CREATE_USER", "NO_ENGINE_SUBSTITUTION",
	"ONLY_FULL_GROUP_BY",
};

std::string upper_trimmed(std::string_view s)
{
	while (!s.empty() && isspace((unsigned char)s.front()))
		s.remove_prefix(1);
	while (!s.empty() && isspace((unsigned char)s.back()))
		s.remove_suffix(1);
	std::string out(s);
	for (char &c : out)
		c = (char)toupper((unsigned char)c);
	return out;
}

template <typename F> void for_each_mode(std::string_view modes, F f)
{
	while (!modes.empty()) {
		size_t comma = modes.find(',');
		std::string mode = upper_trimmed(modes.substr(0, comma));
		if (!mode.empty())
			f(mode);
		if (comma == std::string_view::npos)
			break;
		modes.remove_prefix(comma + 1);
	}
}

bool is_strictness(const std::string &mode)
{
	return std::any_of(std::begin(STRICTNESS_MODES), std::end(STRICTNESS_MODES),
	                   [&](const char *m) { return mode == m; });
}

std::set<std::string> mode_set(std::string_view modes)
{
	std::set<std::string> s;
	for_each_mode(modes, [&](const std::string &m) { s.insert(m); });
	return s;
}

} // namespace

std::string session_mode_known(std::string_view server_mode)
{
	std::string known;
	std::set<std::string> seen;
	for_each_mode(server_mode, [&](const std::string &m) {
		if (!is_strictness(m) || !seen.insert(m).second)
			return;
		if (!known.empty())
			known += ',';
		known += m;
	});
	return known;
}

bool session_mode_refuses_unfit(std::string_view mode)
{
	std::set<std::string> modes = mode_set(mode);
	return modes.count("STRICT_TRANS_TABLES") > 0 || modes.count("STRICT_ALL_TABLES") > 0 ||
	       modes.count("TRADITIONAL") > 0;
}

std::string session_mode_for(std::string_view mode, session_strictness strictness)
{
	std::string known = session_mode_known(mode);
	std::set<std::string> modes = mode_set(known);
	bool add = strictness == SESSION_STRICT_ALWAYS ||
	           (strictness == SESSION_STRICT_AS_ONE_ROW && modes.count("STRICT_TRANS_TABLES") > 0);
	if (!add || modes.count("STRICT_ALL_TABLES") > 0)
		return known;
	return known.empty() ? "STRICT_ALL_TABLES" : known + ",STRICT_ALL_TABLES";
}

bool session_mode_same(std::string_view a, std::string_view b)
{
	return mode_set(a) == mode_set(b);
}
