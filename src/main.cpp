/*
 * Hands the whole process to run, which never returns here.
 */
#include "lib/run.hpp"

int main() { tarvix::run(); }
