// The records and calls of system libraries that several guest programs use: save data and the
// JPEG encoder, in the layouts the console's libraries take.
#pragma once

#include "guest.h"

// ---- Save data ----

struct mount_point {
    char data[16];
};
struct dir_name {
    char data[32];
};
struct mount2 {
    int user, pad;
    const struct dir_name* dir;
    u64 blocks;
    u32 mode;
    unsigned char reserved[32];
    int pad2;
};
struct mount_result {
    struct mount_point point;
    u64 required_blocks;
    u32 unused, status;
    unsigned char reserved[28];
    int pad;
};
struct icon {
    const void* buffer;
    u64 buffer_size, data_size;
    unsigned char reserved[32];
};

int sceSaveDataInitialize3(const void* parameters);
int sceSaveDataMount2(const struct mount2* mount, struct mount_result* result);
int sceSaveDataUmount(const struct mount_point* point);
int sceSaveDataSetParam(const struct mount_point* point, u32 type, const void* buffer, u64 size);
int sceSaveDataSaveIcon(const struct mount_point* point, const struct icon* icon);

// ---- JPEG encoder ----

struct JpegEncCreateParam {
    u32 size, attr;
};
struct JpegEncEncodeParam {
    const void* image;
    void* jpeg;
    u32 image_size, jpeg_size, image_width, image_height, image_pitch;
    unsigned short pixel_format, encode_mode, color_space;
    unsigned char sampling_type, compression_ratio;
    int restart_interval;
};
struct JpegEncOutputInfo {
    u32 size, height;
};

int sceJpegEncQueryMemorySize(const struct JpegEncCreateParam* param);
int sceJpegEncCreate(const struct JpegEncCreateParam* param, void* memory, u32 memory_size, void** handle);
int sceJpegEncEncode(void* handle, const struct JpegEncEncodeParam* param, struct JpegEncOutputInfo* info);

// What encoding a square RGBA image of `side` pixels into `jpeg` asks for: sRGB, 4:2:0.
static inline struct JpegEncEncodeParam jpeg_square_rgba(const void* image, u32 side, void* jpeg, u32 jpeg_size) {
    struct JpegEncEncodeParam param;
    memset(&param, 0, sizeof(param));
    param.image = image;
    param.jpeg = jpeg;
    param.image_size = side * side * 4;
    param.jpeg_size = jpeg_size;
    param.image_width = side;
    param.image_height = side;
    param.image_pitch = side * 4;
    param.color_space = 1;
    param.sampling_type = 2;
    return param;
}
