// History search over saved conversations.
#include "history/history.h"
