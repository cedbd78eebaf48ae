/*
 * Program entry: hands the command line to app::run_app and returns its result as the exit status.
 */
#include "app/setup.hpp"

int main(int argc, char** argv) { return app::run_app(argc, argv); }
