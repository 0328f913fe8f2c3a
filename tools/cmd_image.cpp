/*
 * Registers the image command group, which demands exactly one subcommand.
 */
#include "tools/commands.h"

void add_image_commands(CLI::App& app, int&) {
  auto* image = app.add_subcommand("image", "Build or inspect update images");
  image->require_subcommand(1);
}
