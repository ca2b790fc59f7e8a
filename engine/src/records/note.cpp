/*
 * Turns a note into a JSON object, leaving out mute and note_id when unset.
 */
#include "records/note.h"

namespace velarion::records {

Json Note::ToJson() const {
  Json j = {{"pitch", pitch}, {"start_time", start_time}, {"duration", duration}, {"velocity", velocity}};
  if (mute) j["mute"] = true;
  if (note_id) j["note_id"] = *note_id;
  return j;
}

}  // namespace velarion::records
