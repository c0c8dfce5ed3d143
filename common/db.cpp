// Keyed store: node pool, red-black balancing and keyed tables.
#include "db.h"
