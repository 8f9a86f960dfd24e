/* Guest-side probe for the interoperability tests, built static at test time.
     hfs_probe list DIR          one line per entry below DIR:
                                 "D path" or "F size md5 type creator path"
                                 (type and creator as hex, "-" when unreadable)
     hfs_probe set FILE TYPE CREATOR   sets the hfs.type and hfs.creator xattrs */
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "md5.h"

/* out needs room for 9 bytes, eight hex digits and the terminator: "TEXT" becomes 54455854. A
   missing attribute or one that is not exactly 4 bytes long gives "-". */
static void attr_hex(const char* path, const char* name, char* out) {
    unsigned char v[4];
    if (getxattr(path, name, v, 4) != 4) {
        strcpy(out, "-");
        return;
    }
    sprintf(out, "%02x%02x%02x%02x", v[0], v[1], v[2], v[3]);
}

static int file_line(const char* path, const char* rel) {
    /* Static to keep 64 KiB off the stack, which already carries the path buffers of each level of
       list. */
    static unsigned char buf[1 << 16];
    char hex[33], type[9], creator[9];
    long long size = 0;
    ssize_t got;
    Md5 m;
    int fd = open(path, O_RDONLY);
    if (fd < 0) {
        printf("E cannot open %s\n", rel);
        return 1;
    }
    md5_init(&m);
    while ((got = read(fd, buf, sizeof buf)) > 0) {
        md5_update(&m, buf, (size_t)got);
        size += got;
    }
    close(fd);
    /* read ends the loop with 0 at the end of the file and -1 on an error, so the digest is
       printed only for a file read in full. Error lines go to standard output and thus appear in
       the listing itself. */
    if (got < 0) {
        printf("E read error in %s\n", rel);
        return 1;
    }
    md5_final(&m, hex);
    attr_hex(path, "hfs.type", type);
    attr_hex(path, "hfs.creator", creator);
    printf("F %lld %s %s %s %s\n", size, hex, type, creator, rel);
    return 0;
}

/* Walks the tree depth first, each directory's line ahead of its contents, with names sorted so
   that listings can be compared. rel is the path below the starting directory, empty at the top,
   which avoids a leading slash. An error sets bad but does not stop the walk. */
static int list(const char* dir, const char* rel) {
    struct dirent** names;
    int n = scandir(dir, &names, NULL, alphasort), i, bad = 0;
    if (n < 0) {
        printf("E cannot read directory %s\n", rel[0] ? rel : ".");
        return 1;
    }
    for (i = 0; i < n; ++i) {
        const char* e = names[i]->d_name;
        char path[4096], sub[4096];
        struct stat st;
        if (strcmp(e, ".") && strcmp(e, "..")) {
            snprintf(path, sizeof path, "%s/%s", dir, e);
            snprintf(sub, sizeof sub, "%s%s%s", rel, rel[0] ? "/" : "", e);
            if (lstat(path, &st) != 0) {
                printf("E cannot stat %s\n", sub);
                bad = 1;
            } else if (S_ISDIR(st.st_mode)) {
                printf("D %s\n", sub);
                bad |= list(path, sub);
            } else {
                bad |= file_line(path, sub);
            }
        }
        /* scandir allocates each entry separately, so "." and ".." are freed here too, before the
           array itself. */
        free(names[i]);
    }
    free(names);
    return bad;
}

int main(int argc, char** argv) {
    if (argc == 3 && strcmp(argv[1], "list") == 0) return list(argv[2], "");
    /* Type and creator must be exactly 4 bytes, the length passed to setxattr. The exit status is
       2 for wrong usage and 1 for a failed operation. */
    if (argc == 5 && strcmp(argv[1], "set") == 0 && strlen(argv[3]) == 4 && strlen(argv[4]) == 4) {
        if (setxattr(argv[2], "hfs.type", argv[3], 4, 0) != 0 ||
            setxattr(argv[2], "hfs.creator", argv[4], 4, 0) != 0) {
            perror(argv[2]);
            return 1;
        }
        return 0;
    }
    fprintf(stderr, "usage: hfs_probe list DIR | set FILE TYPE CREATOR\n");
    return 2;
}
