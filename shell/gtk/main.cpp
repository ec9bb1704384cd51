// vexa-orrin: the program, one window on the embedded front end with the back end behind it.

#include "app/hooks.hpp"
#include "shell/gtk/run.hpp"

int main() { return vexa::shell::gtk::run(vexa::app::app_hooks()); }
