/*
 * Hands the process arguments to cmd::Main and returns its exit status.
 */
#include "cmd/root.h"

int main(int argc, char** argv) { return pixtrand::cmd::Main(argc, argv); }
