// Includes the client library's header: compiles in the server layer and
// above, and must not in the text layer, whose include path lacks it.
#include <mysql.h>
#include "strlib.h"
