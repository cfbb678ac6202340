/*
 * Passes the command line to run_cli and returns its result.
 */
#include "ov-connect-mgmt/cli.h"

int main(int argc, char** argv) { return orvel::ocm::run_cli(argc, argv); }
