#include "worktree/worktree.h"

#include <gtest/gtest.h>
