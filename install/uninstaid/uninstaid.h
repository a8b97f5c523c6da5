/* libuninstaid: the uninstaller hook (see uninstaid.cpp). Both exports return 0. */
#ifndef MERROWTIDE_UNINSTAID_H
#define MERROWTIDE_UNINSTAID_H

#ifdef __cplusplus
extern "C" {
#endif

int UninstInitialize(void);
int UninstUnInitialize(void);

#ifdef __cplusplus
}
#endif

#endif
