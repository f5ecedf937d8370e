#include "dedozevuzere/records.h"

#include <gtest/gtest.h>
