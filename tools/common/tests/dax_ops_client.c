/* A C program that knows the library only by dax.h: formats, attaches or
 * detaches one card through the operation exports.
 *   dax_ops_client format|attach|detach <device>
 * Prints "<operation>: <code> <message>" and exits with 0 on success, 1 on a
 * failed operation, 2 on a bad command line. */
#include "dax.h"

#include <stdio.h>
#include <string.h>

static dax_error_code run(dax_handle* op, dax_error_record* err)
{
    dax_error_code code = dax_op_start(op, err);
    if (code == 0) {
        while (dax_op_is_running(op)) {
            /* polled as a tool polls; the percentage only has to be readable */
            (void)dax_op_get_progress_percent(op);
        }
        code = dax_op_wait_for_result(op, err);
    }
    return code;
}

int main(int argc, char** argv)
{
    dax_error_record err;
    dax_handle* card = NULL;
    dax_handle* op = NULL;
    dax_error_code code;
    if (argc != 3) return 2;
    memset(&err, 0, sizeof err);
    if (dax_init(0, &err) != 0) {
        printf("init: %llu %s\n", (unsigned long long)err.code, err.message);
        dax_fini();
        return 1;
    }
    code = dax_tvx_create_by_name(argv[2], &card, &err);
    if (code == 0) {
        if (strcmp(argv[1], "format") == 0) {
            code = dax_tvx_format_create(card, &op, &err);
            if (code == 0 && dax_tvx_format_size_pct(op, &err) != 100) code = 1;
            if (code == 0) code = dax_tvx_format_validate(op, &err);
        } else if (strcmp(argv[1], "attach") == 0) {
            code = dax_tvx_attach_create(card, &op, &err);
            if (code == 0) code = dax_tvx_attach_set_scan_mode(op, 0, &err);
        } else if (strcmp(argv[1], "detach") == 0) {
            code = dax_tvx_detach_create(card, &op, &err);
        } else {
            return 2;
        }
        /* The operation keeps its own copy of the card: the caller's may go. */
        if (code == 0) dax_destroy(&card, NULL);
        if (code == 0) code = run(op, &err);
    }
    printf("%s: %llu %s\n", argv[1], (unsigned long long)code, code ? err.message : "");
    if (op) dax_destroy(&op, NULL);
    if (card) dax_destroy(&card, NULL);
    dax_fini();
    return code == 0 ? 0 : 1;
}
