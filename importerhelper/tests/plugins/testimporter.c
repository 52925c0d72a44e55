/*
 * An importer plug-in for the tests. It claims two content types:
 *   org.wimbrel.sample  (extension "smp", conforms to public.plain-text)
 *   org.wimbrel.loop-a  (extension "loop"; its declaration loops through
 *                        org.wimbrel.loop-b back to itself)
 * A file's first line picks what the import does:
 *   "crash"  the process dies (SIGSEGV)
 *   "hang"   the import never returns
 *   "fail"   the import reports failure
 *   anything else: success. Text content = the whole file; each line
 *   "author: NAME" adds NAME to the authors; "title: T" sets the title;
 *   "sent: SECONDS" sets the sent date.
 * Every successful import also records the plug-in file it came from
 * ("org_wimbrel_plugin") and the process that ran it ("org_wimbrel_pid").
 * Built with TEST_IMPORTER_FLAGS to make the variant that asks for the helper.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "importerhelper/importerplugin.h"

#ifndef TEST_IMPORTER_FLAGS
#define TEST_IMPORTER_FLAGS 0
#endif

static const char* const kSampleConforms[] = {"public.plain-text", NULL};
static const char* const kSampleExtensions[] = {"smp", NULL};
static const char* const kLoopAConforms[] = {"org.wimbrel.loop-b", NULL};
static const char* const kLoopBConforms[] = {"org.wimbrel.loop-a", NULL};
static const char* const kLoopExtensions[] = {"loop", NULL};

static const WimbrelTypeDeclaration kDeclarations[] = {
    {"org.wimbrel.sample", kSampleConforms, kSampleExtensions},
    {"org.wimbrel.loop-a", kLoopAConforms, kLoopExtensions},
    {"org.wimbrel.loop-b", kLoopBConforms, NULL},
};

static const char* const kClaimed[] = {"org.wimbrel.sample", "org.wimbrel.loop-a", NULL};

static char* ReadWholeFile(const char* path)
{
    FILE* file = fopen(path, "rb");
    if (!file)
        return NULL;
    size_t size = 0, capacity = 4096;
    char* text = malloc(capacity + 1);
    size_t n;
    while (text && (n = fread(text + size, 1, capacity - size, file)) > 0) {
        size += n;
        if (size == capacity) {
            capacity *= 2;
            char* bigger = realloc(text, capacity + 1);
            if (!bigger) {
                free(text);
                text = NULL;
            }
            text = bigger;
        }
    }
    fclose(file);
    if (text)
        text[size] = 0;
    return text;
}

static int ImportFile(const WimbrelAttributeCallbacks* callbacks, WimbrelAttributes* attributes,
                      const char* contentType, const char* path)
{
    (void)contentType;
    char* text = ReadWholeFile(path);
    if (!text)
        return 0;
    if (strncmp(text, "crash", 5) == 0)
        raise(SIGSEGV);
    if (strncmp(text, "hang", 4) == 0)
        for (;;)
            pause();
    if (strncmp(text, "fail", 4) == 0) {
        free(text);
        return 0;
    }
    callbacks->setString(attributes, kMDItemTextContent, text);
    for (char* line = strtok(text, "\n"); line; line = strtok(NULL, "\n")) {
        if (strncmp(line, "author: ", 8) == 0)
            callbacks->appendString(attributes, kMDItemAuthors, line + 8);
        else if (strncmp(line, "title: ", 7) == 0)
            callbacks->setString(attributes, kMDItemTitle, line + 7);
        else if (strncmp(line, "sent: ", 6) == 0)
            callbacks->setDate(attributes, kMDItemEntourageMessageSent, atof(line + 6));
    }
    free(text);

    Dl_info info;
    if (dladdr((void*)&ImportFile, &info) && info.dli_fname)
        callbacks->setString(attributes, "org_wimbrel_plugin", info.dli_fname);
    char pid[32];
    snprintf(pid, sizeof pid, "pid %ld", (long)getpid());
    callbacks->setString(attributes, "org_wimbrel_pid", pid);
    return 1;
}

static const WimbrelImporter kImporter = {
    WIMBREL_IMPORTER_INTERFACE_VERSION,
    TEST_IMPORTER_FLAGS,
    "org.wimbrel.test-importer",
    kClaimed,
    kDeclarations,
    sizeof kDeclarations / sizeof kDeclarations[0],
    ImportFile,
};

__attribute__((visibility("default"))) const WimbrelImporter* WimbrelImporterDescribe(void)
{
    return &kImporter;
}
