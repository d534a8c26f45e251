// Runs a program with memory that is never both writable and executable, the rule the
// unit's MemoryDenyWriteExecute= puts on the agent and everything it starts.
#include <stdio.h>
#include <sys/prctl.h>
#include <unistd.h>

#ifndef PR_SET_MDWE
#define PR_SET_MDWE 65
#define PR_MDWE_REFUSE_EXEC_GAIN 1
#endif

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: mdwe_exec PROGRAM [ARG...]\n");
        return 2;
    }
    if (prctl(PR_SET_MDWE, PR_MDWE_REFUSE_EXEC_GAIN, 0L, 0L, 0L) != 0) {
        perror("prctl(PR_SET_MDWE)");
        return 125;
    }
    execvp(argv[1], argv + 1);
    perror(argv[1]);
    return 127;
}
