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
// Installs the three weights operations in a model's handlers.
void UseWeightsOperations(ModelHooks& hooks);

// Calibration table (codes 0x19 to 0x22 of the models that keep one).
void ReadCalibration(DEVICE_CONTEXT& ctx);   // commandLock held; reads, then applies
void ApplyCalibration(DEVICE_CONTEXT& ctx);  // stateLock held
void HandleCalibrationEntry(DEVICE_CONTEXT& ctx, DSP_PARAMS& r, RequestInfo& info);   // 0x19
void HandleUpdateCalibration(DEVICE_CONTEXT& ctx, DSP_PARAMS& r, RequestInfo& info);  // 0x20
void HandleReadCalibration(DEVICE_CONTEXT& ctx, DSP_PARAMS& r, RequestInfo& info);    // 0x21
void HandleWriteCalibration(DEVICE_CONTEXT& ctx, DSP_PARAMS& r, RequestInfo& info);   // 0x22
// afterInitialize hook of the calibration models.
void CalibrateAfterInitialize(DEVICE_CONTEXT& ctx);
// Installs update (0x20), read (0x21) and write (0x22) of the calibration table and its
// application after initialisation; the table entry query 0x19 is a model's own choice.
void UseCalibrationTable(ModelHooks& hooks);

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

// hasAdc and hasDac straight from the reply words at 0x08 and 0x0A.
void TakePresenceWords(DSP_PARAMS& d, const StateFrame& f);

}  // namespace lyr::usbdaq::variants
