/*
 * lookup: prints the entries of keys of a data file through the tarvek
 * library, building the index first when it is missing or not current.
 *
 *     lookup data-file index-file key...
 *
 * The exit status is 0 when every key was found, 1 when one was not, and 2
 * on an error.
 */
#include <tarvek/tarvek.h>

#include <stdio.h>
#include <string.h>

static int print_text(void* context, const char* text, size_t length) {
    return fwrite(text, 1, length, (FILE*)context) == length ? 0 : 1;
}

/* The build's warnings go to stderr, the rest is not shown: why a build
   failed comes from its options' error. */
static void print_message(void* context, int kind, const char* text, size_t length) {
    (void)context;
    if (kind == TARVEK_MESSAGE_WARNING)
        fwrite(text, 1, length, stderr);
}

/* Why a build failed, "FILE: CAUSE", or "". */
static char build_error[512];

static int fail(tarvek_index* index, int status) {
    if (index != NULL && tarvek_message(index)[0] != '\0')
        fprintf(stderr, "lookup: %s\n", tarvek_message(index));
    else if (build_error[0] != '\0')
        fprintf(stderr, "lookup: %s\n", build_error);
    else
        fprintf(stderr, "lookup: %s\n", tarvek_status_text(status));
    tarvek_close(index);
    return 2;
}

/* Opens the index, after building it where it is missing or not current. */
static int open_current(tarvek_index** index, const char* data, const char* ndx) {
    tarvek_build_options options = TARVEK_BUILD_OPTIONS_INIT;
    int status = tarvek_open(index, data, ndx, 0, 0);
    int missing = status == TARVEK_E_OPEN && strcmp(tarvek_error_file(*index), ndx) == 0;
    if (status == TARVEK_OK)
        status = tarvek_check(*index);
    if (status != TARVEK_DIFFERENT && !missing)
        return status;
    tarvek_close(*index);
    *index = NULL;
    options.message = print_message;
    options.error = build_error;
    options.error_size = sizeof build_error;
    status = tarvek_build_with(data, ndx, &options);
    if (status != TARVEK_OK)
        return status;
    return tarvek_open(index, data, ndx, 0, 0);
}

int main(int argc, char** argv) {
    tarvek_index* index = NULL;
    tarvek_record record;
    int status, i, result = 0;

    if (argc < 4) {
        fputs("usage: lookup data-file index-file key...\n", stderr);
        return 2;
    }
    status = open_current(&index, argv[1], argv[2]);
    if (status != TARVEK_OK)
        return fail(index, status);
    for (i = 3; i < argc; ++i) {
        int found = 0;
        status = tarvek_find(index, argv[i], strlen(argv[i]), TARVEK_MATCH_EXACT, &record);
        while (status == TARVEK_OK) {
            found = 1;
            status = tarvek_entry(index, &record, 0, print_text, stdout);
            if (status == TARVEK_OK)
                status = tarvek_find_next(index, &record);
        }
        if (status != TARVEK_NOT_FOUND)
            return fail(index, status);
        if (!found) {
            fprintf(stderr, "lookup: %s: not found\n", argv[i]);
            result = 1;
        }
    }
    tarvek_close(index);
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fputs("lookup: cannot write the output\n", stderr);
        return 2;
    }
    return result;
}
