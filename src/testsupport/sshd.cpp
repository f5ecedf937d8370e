// Being written: the SSH test servers of sshd.h.
#include "testsupport/sshd.h"
