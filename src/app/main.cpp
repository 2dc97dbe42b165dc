/*
 * Passes the whole command line, program name included, to the GUI and returns its exit code.
 */
#include "gui/application.h"

#include <string>
#include <vector>

int main(int argc, char** argv) {
    return pelk::gui::main(std::vector<std::string>(argv, argv + argc));
}
