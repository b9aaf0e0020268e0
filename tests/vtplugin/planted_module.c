/* Stands for code planted beside the host: records that it was loaded. */
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

__attribute__((constructor)) static void planted_loaded(void)
{
	const char *marker = getenv("VT_PLANTED_MARKER");
	if (marker) {
		int fd = open(marker, O_WRONLY | O_CREAT, 0600);
		if (fd >= 0)
			close(fd);
	}
}
