// Entry points of the commands. Each reads its operands from `args`; it returns
// after printing its answer, or ends the process through a failure exit.
#ifndef KQ_AUDIO_COMMANDS_H
#define KQ_AUDIO_COMMANDS_H

void runList();
void runMultiout();
void runAggregate();
void runClients();
void runInspect();
void runRemove();  // never returns
void runDefault();
void runRate();

#endif
