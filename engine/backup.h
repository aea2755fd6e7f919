// Backup and restore of the whole shop.
#pragma once
