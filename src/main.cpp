/*
 * Hands main's arguments, copied into strings, to run, which never returns.
 */
#include <string>
#include <vector>

#include "lib/run.hpp"

int main(int argc, char** argv) { tarvix::run(std::vector<std::string>(argv, argv + argc)); }
