// The main of every test program: GoogleTest, or a child role started by SpawnChild.
#include <gmock/gmock.h>

#include "testsupport/child.h"

int main(int argc, char** argv) {
  int status = 0;
  if (kestovan::testsupport::RunChildRole(argc, argv, &status)) return status;
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
