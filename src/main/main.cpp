/*
 * Hands the arguments to torvi::main and returns its status unchanged.
 */
#include "torvi/entry/process_entry.h"

int main(int argc, char** argv) { return torvi::main(argc, argv); }
