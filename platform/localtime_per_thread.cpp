// localtime() with a result buffer per thread, in place of the C library's one buffer for the whole process. The
// chat library calls localtime() whenever it renders a template (the date that some templates show), and prompts
// render on several threads at once; with the shared buffer one rendering could read the date while another writes
// it. This definition replaces the C library's in every program linked with it, in the libraries it loads too
// (platform/CMakeLists.txt links it wherever llama-common is linked). POSIX allows either buffer.
#include <time.h>

extern "C" const char mivra_localtime_per_thread_linked = 1;

extern "C" struct tm* localtime(const time_t* timer) noexcept {
    thread_local struct tm result;
    return localtime_r(timer, &result);
}
