#include "serve/gate.h"
