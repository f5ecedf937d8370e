#include "acp/conn.h"
