// The programs' icon (an envelope over a wave), drawn rather than loaded, at the usual sizes.
#pragma once

class QIcon;

QIcon ProgramIcon();
