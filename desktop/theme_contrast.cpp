#include "desktop/theme_contrast.h"
