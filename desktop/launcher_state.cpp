/*
 * Holds the launcher's single state and resolves its program folder, data folder and engine log
 * path.
 */
#include "desktop/launcher_state.h"

#include "common/program_paths.h"
#include "platform/folders.h"

launcher_state launcher;

std::filesystem::path launcher_dir() { return program_folder(); }

std::filesystem::path data_dir() {
    std::filesystem::path folder = local_app_data_folder_path();
    // Falls back to the launcher's own folder when no app data folder is named.
    if (folder.empty()) folder = launcher_dir();
    create_private_folders(folder);
    return folder;
}

std::filesystem::path engine_log_path() { return launcher.data_folder / "engine.log"; }
