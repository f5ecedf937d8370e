#include "desktop/theme_store.h"
