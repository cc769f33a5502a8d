// Entry point: hands over to the dispatch in app.cc.
#include "main/app.h"

int main(int argc, char** argv) { return corvane::app::Main(argc, argv); }
