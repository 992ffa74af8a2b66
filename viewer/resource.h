// Resource and command numbers of NtQuarle.
#ifndef QUARLE_VIEWER_RESOURCE_H
#define QUARLE_VIEWER_RESOURCE_H

#include "viewer/window/afx_cmd.h"

constexpr UINT IDD_ABOUTBOX = 100;
constexpr UINT IDR_MAINFRAME = 128;
constexpr UINT IDR_NTQUARTYPE = 129;
constexpr UINT IDB_ABOUT_PICTURE = 131;
constexpr UINT ID_ROTATE_90 = 1000;
constexpr UINT ID_ROTATE_180 = 1001;
constexpr UINT ID_ROTATE_MINUS_90 = 1002;
constexpr UINT ID_FLIP_HORIZONTAL = 1003;
constexpr UINT ID_FLIP_VERTICAL = 1004;
constexpr UINT ID_CLEAR_IMAGE = 1100;

// The program's menus, accelerators, strings, dialog and picture.
const AfxResources &NtQuarleResources();

#endif
