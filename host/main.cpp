#include "host/run.hpp"

int main(int argc, char** argv) { return talvorin::run(argc, argv); }
