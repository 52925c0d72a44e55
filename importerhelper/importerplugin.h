#ifndef WIMBREL_IMPORTERPLUGIN_H
#define WIMBREL_IMPORTERPLUGIN_H
/*
 * Metadata importer plug-ins: the C interface between a plug-in (a shared
 * object in an importer folder) and the crawler or the importer helper.
 *
 * A plug-in exports one function, WimbrelImporterDescribe, that returns a
 * description living as long as the plug-in is loaded: the content types it
 * claims, the content types it declares (identifier, the types it conforms
 * to, its file-name extensions) and its import function. The import function
 * is given a file's path and content type and puts the file's attributes
 * into a dictionary through the host's callbacks; it returns non-zero on
 * success. Keys are the attribute names below; strings are UTF-8.
 *
 * Flags: WIMBREL_IMPORTER_RUNS_IN_HELPER asks that the plug-in never run
 * inside the crawler, only in the helper process (for code that may crash
 * or hang).
 */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define WIMBREL_IMPORTER_INTERFACE_VERSION 1u
#define WIMBREL_IMPORTER_RUNS_IN_HELPER 0x1u
#define WIMBREL_IMPORTER_DESCRIBE_SYMBOL "WimbrelImporterDescribe"

/* Attribute names the crawler turns into a document's fields. */
#define kMDItemTextContent "kMDItemTextContent"
#define kMDItemTitle "kMDItemTitle"
#define kMDItemAlbum "kMDItemAlbum"
#define kMDItemDisplayName "kMDItemDisplayName"
#define kMDItemSubject "kMDItemSubject"
#define kMDItemAuthors "kMDItemAuthors"
#define kMDItemContactKeywords "kMDItemContactKeywords"
#define kMDItemComposer "kMDItemComposer"
#define kMDItemLyricist "kMDItemLyricist"
#define kMDItemOrganizations "kMDItemOrganizations"
#define kMDItemPhoneNumbers "kMDItemPhoneNumbers"
#define kMDItemEmailAddresses "kMDItemEmailAddresses"
#define kMDItemInstantMessageAddresses "kMDItemInstantMessageAddresses"
#define kMDItemRecipients "kMDItemRecipients"
#define kMDItemKeywords "kMDItemKeywords"
#define kMDItemProjects "kMDItemProjects"
#define kMDItemComment "kMDItemComment"
#define kMDItemMusicalGenre "kMDItemMusicalGenre"
#define kMDItemContentCreationDate "kMDItemContentCreationDate"
#define kMDItemDueDate "kMDItemDueDate"
#define kMDItemEntourageMessageSent "com_microsoft_entourage_messageSent"

/* The dictionary being filled; owned by the host. */
typedef struct WimbrelAttributes WimbrelAttributes;

typedef struct WimbrelAttributeCallbacks {
    /* Sets key to a string (replacing an earlier value). */
    void (*setString)(WimbrelAttributes* attributes, const char* key, const char* value);
    /* Appends a string to the array under key (made when missing). */
    void (*appendString)(WimbrelAttributes* attributes, const char* key, const char* value);
    /* Sets key to a date: seconds since 1970-01-01 00:00 UTC. */
    void (*setDate)(WimbrelAttributes* attributes, const char* key, double secondsSince1970);
    /* Sets key to a number. */
    void (*setNumber)(WimbrelAttributes* attributes, const char* key, double value);
} WimbrelAttributeCallbacks;

typedef struct WimbrelTypeDeclaration {
    const char* identifier;
    const char* const* conformsTo; /* null-terminated; may be null */
    const char* const* extensions; /* null-terminated, without the dot; may be null */
} WimbrelTypeDeclaration;

typedef int (*WimbrelImportFileFunction)(const WimbrelAttributeCallbacks* callbacks, WimbrelAttributes* attributes,
                                         const char* contentType, const char* path);

typedef struct WimbrelImporter {
    uint32_t interfaceVersion; /* WIMBREL_IMPORTER_INTERFACE_VERSION */
    uint32_t flags;
    const char* identifier;               /* e.g. "org.example.sample"; may be null */
    const char* const* contentTypes;      /* claimed types, null-terminated */
    const WimbrelTypeDeclaration* typeDeclarations;
    size_t typeDeclarationCount;
    WimbrelImportFileFunction importFile;
} WimbrelImporter;

typedef const WimbrelImporter* (*WimbrelImporterDescribeFunction)(void);

#ifdef __cplusplus
}
#endif

#endif
