#include "unixsock/unixsock.h"
