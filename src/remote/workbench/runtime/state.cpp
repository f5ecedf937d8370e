#include "remote/workbench/runtime/server.h"
