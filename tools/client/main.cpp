/*
 * Connects run to the process's arguments, standard streams and exit status.
 */
#include <iostream>

#include "client.h"

int main(int argc, char** argv) { return corvane::client::run(argc, argv, std::cout, std::cerr); }
