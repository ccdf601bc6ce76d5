#pragma once
// Behaviour shared by several module families, chosen by a model's configuration row:
// the weights operations, the calibration table, and the family layouts of the parameter
// image and the state reply.
#include "drivers/common/Driver.h"

namespace lyr::usbdaq::variants {

// Weights operations (codes 0x20 to 0x22); the frame layout of the input weights follows
// the model's spacedInputWeights.
void HandleSetWeights(DEVICE_CONTEXT& ctx, DSP_PARAMS& r, RequestInfo& info);
void HandleReadWeights(DEVICE_CONTEXT& ctx, DSP_PARAMS& r, RequestInfo& info);
void HandleWriteWeights(DEVICE_CONTEXT& ctx, DSP_PARAMS& r, RequestInfo& info);
inline constexpr HandlerEntry kWeightsOperations[] = {
    {IOCTL_DSP_WRITE_USER_AREA, HandleSetWeights},
    {IOCTL_DSP_READ_USER_AREA, HandleReadWeights},
    {IOCTL_DSP_NOP_BLOCK, HandleWriteWeights},
};

// Calibration table (codes 0x19 to 0x22 of the models that keep one).
void ReadCalibration(DEVICE_CONTEXT& ctx);   // commandLock held; reads, then applies
void ApplyCalibration(DEVICE_CONTEXT& ctx);  // stateLock held
void HandleCalibrationEntry(DEVICE_CONTEXT& ctx, DSP_PARAMS& r, RequestInfo& info);  // 0x19
inline constexpr std::uint32_t kCalibrationEntryCode = WideCode(0x19);
void HandleUpdateCalibration(DEVICE_CONTEXT& ctx, DSP_PARAMS& r, RequestInfo& info);  // 0x20
void HandleReadCalibration(DEVICE_CONTEXT& ctx, DSP_PARAMS& r, RequestInfo& info);    // 0x21
void HandleWriteCalibration(DEVICE_CONTEXT& ctx, DSP_PARAMS& r, RequestInfo& info);   // 0x22
// afterInitialize hook of the calibration models: reads and applies the table.
void CalibrateAfterInitialize(DEVICE_CONTEXT& ctx);
// Update (0x20), read (0x21) and write (0x22) of the calibration table; the table entry
// query 0x19 is a model's own choice.
inline constexpr HandlerEntry kCalibrationOperations[] = {
    {IOCTL_DSP_WRITE_USER_AREA, HandleUpdateCalibration},
    {IOCTL_DSP_READ_USER_AREA, HandleReadCalibration},
    {IOCTL_DSP_NOP_BLOCK, HandleWriteCalibration},
};

// Family layouts of the parameter image and the state reply (stateLock held).
void ImageNoRequestWord(const DSP_PARAMS& d, StateFrame& f);  // no word1140, no requestWord
void ReplyKeepModeWords(DSP_PARAMS& d, const DSP_PARAMS& before, const StateFrame& f);
void ImageTransferSizes(const DSP_PARAMS& d, StateFrame& f);  // flag word at 0xB0, transfer sizes
void ReplyFlagsAtB0(DSP_PARAMS& d, const DSP_PARAMS& before, const StateFrame& f);
void ImageSeparateWords(const DSP_PARAMS& d, StateFrame& f);  // five words 0xB0 to 0xB8
void ReplySeparateWords(DSP_PARAMS& d, const DSP_PARAMS& before, const StateFrame& f);
void ImageInputOnly(const DSP_PARAMS& d, StateFrame& f);  // three words, no output
void ReplyInputOnly(DSP_PARAMS& d, const DSP_PARAMS& before, const StateFrame& f);
void ImageThreeWords(const DSP_PARAMS& d, StateFrame& f);  // three words, output not sent
void ReplyThreeWords(DSP_PARAMS& d, const DSP_PARAMS& before, const StateFrame& f);
void ImageSeparateWordsTransferSizes(const DSP_PARAMS& d, StateFrame& f);
void ReplySeparateWordsNoSizes(DSP_PARAMS& d, const DSP_PARAMS& before, const StateFrame& f);

}  // namespace lyr::usbdaq::variants
