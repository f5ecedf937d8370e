#include "worktree/worktree.h"
