#include "serve/handlers.h"
