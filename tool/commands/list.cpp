/*
 * Prints all audio devices as one JSON array line, one object per device: UID, name, input and
 * output channel counts, transport.
 */
#include "commands/commands.h"
#include "devices.h"
#include "output.h"

void runList() {
  std::vector<std::string> objects;
  for (AudioObjectID device : allDevices()) {
    // Reads in this order: UID, name, input and output configuration, transport.
    JsonObject object;
    // Unreadable properties come out as empty text or 0, so no device is dropped from the array.
    addText(object, "uid", stringProp(device, kAudioDevicePropertyDeviceUID));
    addText(object, "name", stringProp(device, kAudioObjectPropertyName));
    addInteger(object, "inputs", channelCount(device, kAudioObjectPropertyScopeInput));
    addInteger(object, "outputs", channelCount(device, kAudioObjectPropertyScopeOutput));
    addWord(object, "transport", transport(device));
    objects.push_back(finish(object));
  }
  printLine(jsonArray(objects));
}
